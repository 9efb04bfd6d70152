// A disk file read and written through a memory mapping, with bounds-checked access.
// It has no lock of its own; its users serialise access with named locks.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mapped_file.h"

class CFileMappingFile {
 public:
  // Access flags.
  static constexpr uint32_t kGenericRead = 0x80000000;
  static constexpr uint32_t kGenericWrite = 0x40000000;
  // Share flags; 0 means no other opener may have the file at the same time.
  static constexpr uint32_t kShareRead = 0x1;
  static constexpr uint32_t kShareWrite = 0x2;

  CFileMappingFile() = default;
  ~CFileMappingFile() { Close(); }
  CFileMappingFile(const CFileMappingFile&) = delete;
  CFileMappingFile& operator=(const CFileMappingFile&) = delete;

  // Opens or creates the file and maps all of it: its current size, or `size` when the
  // file is empty (a new file is created at that size at once). False, with a log
  // line naming the failed step, on failure.
  bool Open(const std::string& path, uint32_t access, int64_t size, uint32_t share);
  // Unmaps and closes; false (logged) when a step fails.
  bool Close();

  // Copies up to `length` bytes at `position`. A position past the end answers 0; a
  // length past the end is cut to what is left. Returns the bytes copied.
  int64_t Read(int64_t position, void* destination, int64_t length);
  int64_t Write(int64_t position, const void* source, int64_t length);

  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  bool IsOpen() const { return file_.View() != nullptr; }

 private:
  // The length that may be accessed at `position`, after the bounds rules (logged).
  int64_t Clamp(int64_t position, int64_t length) const;

  std::string path_;
  uint32_t access_ = 0;
  platform::MappedFile file_;
  int64_t size_ = 0;
};
