// A disk file mapped into memory. The steps are separate so that the caller can tell
// which one failed.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens or creates the file. With `exclusive` no other exclusive opener (in this or
  // another process) may have it open at the same time.
  bool OpenFile(const std::string& path, bool writable, bool exclusive);
  // Current size of the open file; -1 on error.
  int64_t FileSize() const;
  // Makes the file ready to map `size` bytes: a writable file shorter than that
  // grows to it; a read-only one must already be that long.
  bool CreateMapping(int64_t size);
  // Maps the first `size` bytes (after CreateMapping).
  bool Map(int64_t size);
  bool Unmap();
  bool CloseFile();

  uint8_t* View() const { return view_; }
  int64_t MappedSize() const { return size_; }

 private:
  int fd_ = -1;
  bool writable_ = false;
  uint8_t* view_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace platform
