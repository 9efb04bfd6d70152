// Plain file access for the layers above, which never touch system headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Size in bytes, or nothing when the path does not name an existing file.
std::optional<uint64_t> FileSize(const std::string& path);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Removes a file; false with LastError set on failure.
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);

// Reads the whole file; false with LastError set when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);

// Writes `data` to a temporary file beside `path`, flushes it and renames it over
// `path`, so a crash leaves either the old or the new file, never a part of one.
// A new file gets `mode`; an existing file keeps its mode.
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Sets the permission bits of `path` (never following a final symbolic link's target
// for the check: a link is refused). False with LastError set on failure.
bool SetFileMode(const std::string& path, unsigned mode);

// Copies `from` to `to` the same way: into a temporary file beside `to`, synced, then
// renamed over it, so `to` is never a partial copy. The copy gets `mode`. False with
// LastError set on failure (nothing is left behind then).
bool CopyFileAtomic(const std::string& from, const std::string& to, unsigned mode);

// A file handle that writes whole buffers with one system call each, so lines
// appended by several processes to the same file never interleave.
class File {
 public:
  enum class Mode {
    kCreateTruncate,  // "w": create or empty, then write
    kAppend,          // "a+": create if missing, every write goes to the end
    kRead,
  };

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(const std::string& path, Mode mode, unsigned createMode = 0644);
  bool Write(std::string_view data);
  // Reads up to `size` bytes; returns the count, 0 at the end, -1 on error.
  long Read(void* buffer, unsigned long size);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
