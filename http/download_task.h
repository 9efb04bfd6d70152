// What the file downloader is asked to fetch, and the resume state that lives across
// attempts. The caller creates and owns the record; the downloader reads and updates
// it. Another thread may set `cancel` and read the sizes at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DownloadTask {
  // Candidate URLs of the same file, tried in order.
  std::vector<std::string> urls;
  // Size of the complete file; 0 or less: unknown (learned from the first response).
  std::atomic<int64_t> totalSize{0};
  // Where the finished file must end up.
  std::string destinationPath;
  // The file that receives the bytes; its content is the resume state.
  std::string downloadPath;
  // Delete the download file once the destination has been produced from it.
  bool deleteDownloadFile = false;
  // Shown in log lines.
  std::string name;
  // Non-zero asks the transfer to stop; polled between received pieces.
  std::atomic<int> cancel{0};
  // Receive into `memoryBuffer` instead of the download file (never resumes).
  bool memoryMode = false;
  // The received bytes in memory mode (unpacked when the response was gzip); it grows
  // with what arrives, never beyond the known total.
  std::optional<std::vector<unsigned char>> memoryBuffer;
  // Bytes received so far: the offset of the next byte.
  std::atomic<int64_t> downloadedSize{0};
  // The downloaded size at the caller's last progress accounting.
  int64_t lastSavedSize = 0;
  // The size the file list announces for the unpacked file; unpacking a gzip answer
  // fails once it passes this. 0 or less: unknown, kDefaultUnpackLimit applies
  // (kDefaultMemoryUnpackLimit in memory mode, which also bounds the received body).
  int64_t unpackedSize = 0;
  // The finishing step copies or unpacks the download file to the destination.
  bool copyToDestination = false;
};
