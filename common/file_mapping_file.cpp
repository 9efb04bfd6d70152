/*
 * Maps a disk file into memory and serves reads and writes at byte positions through that view.
 * Open sizes the mapping from the file or the given size, Clamp applies the bounds rules that Read
 * and Write share, and the stored path, access and size describe the open file until Close resets
 * them.
 */
#include "common/file_mapping_file.h"

#include <cstring>

#include "common/log4c.h"
#include "platform/process.h"

bool CFileMappingFile::Open(const std::string& path, uint32_t access, int64_t size,
                            uint32_t share) {
  // Any file already open is unmapped and closed before the new one is opened.
  Close();
  const bool writable = (access & kGenericWrite) != 0;
  // A share value of 0 asks for exclusive access.
  if (!file_.OpenFile(path, writable, share == 0)) {
    LogEvent("[ERROR]: Create file('%s') failed!Error code:%d.", path.c_str(),
             platform::LastError());
    return false;
  }
  int64_t mapSize = file_.FileSize();
  // An existing file keeps its own size and `size` is ignored; an empty or new file is mapped at
  // `size`, e.g. 4096 bytes.
  if (mapSize <= 0) mapSize = size;
  if (!file_.CreateMapping(mapSize)) {
    LogEvent("[ERROR]: Create file mapping failed!Error code:%d.", platform::LastError());
    file_.CloseFile();
    return false;
  }
  if (!file_.Map(mapSize)) {
    LogEvent("[ERROR]: Map view of file failed!Error code:%d.", platform::LastError());
    file_.CloseFile();
    return false;
  }
  path_ = path;
  access_ = access;
  size_ = mapSize;
  return true;
}

bool CFileMappingFile::Close() {
  if (!file_.Unmap()) {
    LogEvent("[ERROR]: Unmap view of file failed!Error code:%d.", platform::LastError());
    return false;
  }
  // The mapping has no handle of its own here: unmapping released it.
  if (!file_.CloseFile()) {
    LogEvent("[ERROR]: Close file handle failed!Error code:%d.", platform::LastError());
    return false;
  }
  path_.clear();
  access_ = 0;
  size_ = 0;
  return true;
}

int64_t CFileMappingFile::Clamp(int64_t position, int64_t length) const {
  if (position < 0 || position > size_) {
    LogEvent("[ERROR]: Specified file position is invalid!%lld:%lld.",
             static_cast<long long>(position), static_cast<long long>(size_));
    return 0;
  }
  if (length < 0) return 0;
  // Size 100, position 90, length 20 gives 10; position 100 is accepted and gives 0.
  if (length > size_ - position) {
    LogEvent("[ERROR]: Specified file access length exceeds file total size,set as left size.");
    length = size_ - position;
  }
  return length;
}

int64_t CFileMappingFile::Read(int64_t position, void* destination, int64_t length) {
  length = Clamp(position, length);
  if (length > 0) std::memcpy(destination, file_.View() + position, static_cast<size_t>(length));
  return length;
}

int64_t CFileMappingFile::Write(int64_t position, const void* source, int64_t length) {
  length = Clamp(position, length);
  // Checked after clamping, so a zero-length write to a read-only view returns 0 without a log
  // line.
  if (length > 0 && (access_ & kGenericWrite) == 0) {
    // A read-only view cannot be written; writing it would fault.
    LogEvent("[ERROR]: Write to read-only file mapping('%s') refused.", path_.c_str());
    return 0;
  }
  if (length > 0) std::memcpy(file_.View() + position, source, static_cast<size_t>(length));
  return length;
}
