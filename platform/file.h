// Plain file access for the layers above, which never touch system headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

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
// The same, but the file always gets exactly `mode`, whatever was at `path` before: a
// symbolic link there is replaced by the file, and neither its target's mode nor an
// old file's is taken over.
bool WriteFileAtomicWithMode(const std::string& path, std::string_view data, unsigned mode);

// Sets the permission bits of `path` (never following a final symbolic link's target
// for the check: a link is refused). False with LastError set on failure.
bool SetFileMode(const std::string& path, unsigned mode);

// Copies `from` to `to` the same way: into a temporary file beside `to`, synced, then
// renamed over it, so `to` is never a partial copy. The copy gets `mode`. False with
// LastError set on failure (nothing is left behind then).
bool CopyFileAtomic(const std::string& from, const std::string& to, unsigned mode);

// The absolute path that `path` names, with ".", ".." and every symbolic link resolved.
// Empty (with LastError set) when it does not lead to something that exists, as with a
// link that points nowhere.
std::string ResolvedPath(const std::string& path);

// Creates `path` (with `createMode`) when missing and makes it at least `size` bytes
// long with its disk space reserved, so later writes into it cannot run out of space
// (a full disk or a file-size limit shows here, as false with LastError set, instead
// of as a failed write or a fault in a mapped page). Existing bytes are kept.
bool ReserveFileSpace(const std::string& path, int64_t size, unsigned createMode = 0600);

// Writes a new file `to` (created with `mode`, replacing what was there) with the bytes
// of `from`: shares the disk blocks when the file system can (a reflink; the copies stay
// independent, a later write to either does not show in the other), else copies in the
// kernel, else through a buffer. False with LastError set on failure; `to` may then hold
// part of the bytes.
bool CopyFileContents(const std::string& from, const std::string& to, unsigned mode = 0600);

// The deepest part of `path` that exists (a link counts, even one that points nowhere),
// resolved as ResolvedPath does: what a file created at `path` would really be below.
// Empty when no part of the path exists, or when that part cannot be resolved (a link
// that points nowhere).
std::string ResolvedExistingPart(const std::string& path);

// A new file beside `path` that takes its place in one step, so that a crash, a full
// disk or content that fails a check leaves `path` as it was, never a part of the new
// one. The caller fills TempPath() by name, checks it, then calls Commit. The new file
// is removed when the object ends without a successful Commit.
class FileReplacement {
 public:
  // Creates an empty file (0600, a name no other process can have chosen) in the folder
  // of `path`. Ready() is false, with LastError set, when it cannot be created.
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  bool Ready() const { return !tempPath_.empty(); }
  const std::string& TempPath() const { return tempPath_; }

  // Flushes the new file, gives it the permission bits of the file it replaces (a final
  // symbolic link followed), or `newFileMode` when there is none, and renames it over
  // `path` (a link there is replaced, not its target); then makes the rename durable.
  // False with LastError set on failure; `path` is untouched then.
  bool Commit(unsigned newFileMode);

 private:
  std::string path_;
  std::string tempPath_;
  bool committed_ = false;
};

// A file handle that writes whole buffers with one system call each, so lines
// appended by several processes to the same file never interleave. A file opened with
// kReadWrite is also read and written at given positions, which leaves the file
// position alone and so serves several threads at once.
class File {
 public:
  enum class Mode {
    kCreateTruncate,  // "w": create or empty, then write
    kAppend,          // "a+": create if missing, every write goes to the end
    kRead,
    kReadWrite,  // an existing file, neither created nor emptied
  };

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(const std::string& path, Mode mode, unsigned createMode = 0644);
  bool Write(std::string_view data);
  // Reads up to `size` bytes; returns the count, 0 at the end, -1 on error.
  long Read(void* buffer, unsigned long size);
  // Reads up to `size` bytes at `position` (fewer only at the end of the file); the
  // count, or -1 on error.
  int64_t ReadAt(int64_t position, void* buffer, int64_t size);
  // Writes all `size` bytes at `position`; false with LastError set otherwise.
  bool WriteAt(int64_t position, const void* data, int64_t size);
  bool IsOpen() const { return fd_.Valid(); }
  void Close();

 private:
  UniqueFd fd_;
};

}  // namespace platform
