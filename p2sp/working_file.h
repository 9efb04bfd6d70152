// A task's working file: the downloaded bytes at their final offsets. The task's own
// reads and writes go through a descriptor of its own; the file is registered with
// the process's busy files (which create it at its size, refuse it while another
// process finishes it, and serve it to peers through their mapping).
//
// One mutex ("WriteFile"+N) guards the descriptor and the registration: a read never
// runs while the file is closed, and it is taken before the busy files' own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/file.h"

class CMD5;

class CWorkingFile {
 public:
  // Reads and copies go in pieces of this size, so memory use does not grow with the
  // block or file size.
  static constexpr int64_t kPiece = 1 << 20;

  explicit CWorkingFile(std::string path) : path_(std::move(path)) {}
  ~CWorkingFile();
  CWorkingFile(const CWorkingFile&) = delete;
  CWorkingFile& operator=(const CWorkingFile&) = delete;

  const std::string& Path() const { return path_; }
  // The size the file is created at (the header's file size).
  void SetSize(int64_t size) { size_.store(size); }
  int64_t Size() const { return size_.load(); }

  // Registers and opens the file when it is not; false (logged) when it cannot be
  // opened or is being finished by someone else.
  bool Open();
  // Whether the file is registered (a failed write of a registered file is a fault of
  // the disk; of an unregistered one, a finish by another process).
  bool IsOpen() const;
  // Writes all of `length` bytes at `offset`, opening the file when needed; false
  // (logged when outside the file) unless every byte was written.
  bool Write(int64_t offset, const void* data, int64_t length);
  // Reads up to `length` bytes at `offset` (cut at the end of the file). With `open`
  // the file is opened when needed; without it a closed file reads -1. 0 past the end.
  int64_t Read(int64_t offset, void* buffer, int64_t length, bool open);
  // Adds `length` bytes at `offset` to `md5`, reading in pieces; false when they
  // cannot all be read (then `done` says how many were).
  bool Hash(int64_t offset, int64_t length, CMD5& md5, int64_t* done = nullptr);
  // Closes the descriptor and the registration.
  void Close();

 private:
  bool OpenLocked();
  int64_t ReadLocked(int64_t offset, void* buffer, int64_t length);

  const std::string path_;
  std::atomic<int64_t> size_{0};
  mutable std::mutex mutex_;  // "WriteFile"+N: file_ and registered_
  platform::File file_;
  bool registered_ = false;
};
