// Puts a staged program file in place. The program file is replaced in one step (the
// new content is written beside it and renamed over it), and only with content whose
// MD5 is the listed one, so neither a crash, a full disk nor a bad download leaves a
// program file half-written or wrong.
#pragma once

#include <cstdint>
#include <string>

enum class InstallResult {
  kInstalled = 1,
  kBadStagedFile = 2,  // missing, not unpackable or not the listed content: fetch again
  kWriteFailed = 3,    // the program file could not be written: give up this run
};

// Produces `localPath` from `stagedPath` (unpacked when `compressed`), checked against
// `md5` (lower-case digest text). The program file keeps its mode; a new one gets 0755
// when it is a program (ELF, or a script starting with "#!") and 0644 otherwise.
// Missing folders of `localPath` are created. The staged file is left as it is.
// Unpacking stops with kBadStagedFile once the output passes `unpackedSize` (the size
// the list announces; 0: the default cap), so a small download cannot fill the disk.
InstallResult InstallStagedFile(const std::string& stagedPath, const std::string& localPath, const std::string& md5,
                                bool compressed, uint64_t unpackedSize = 0);
