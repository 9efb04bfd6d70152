// The last step of a download: the whole-file check, the delivery copy the installer
// runs from, and the rename of the working file into the completed file.
#pragma once

#include <string>

struct DeliveryPaths {
  std::string working;     // D/N.p2sp
  std::string completed;   // D/N
  std::string delivery;    // <temp>/Kaltosoft Upgrade/N; empty when there is no temp folder
  std::string breakPoint;  // D/N.bp
};

// What the delivery came to; the values are CP2SPTaskProgress's task results.
enum class DeliveryResult { kDelivered, kFileMD5Mismatch, kDeliveryCopyFailed, kMoveFailed };

// Checks the working file against `fileMD5` (with `digest`, the whole-file digest
// computed as the file grew, when there is one; else by reading the file, which also
// writes the copy), copies it to the delivery path and renames it into the completed
// file, then removes the breakpoint file. A mismatch removes the working file and the
// breakpoint file; a failed copy or rename keeps both for a later run. Logged.
DeliveryResult DeliverWorkingFile(const DeliveryPaths& paths, const std::string& fileMD5,
                                  std::string digest);
