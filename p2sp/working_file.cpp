#include "p2sp/working_file.h"

#include <algorithm>
#include <vector>

#include "common/log4c.h"
#include "common/md5.h"
#include "p2sp/busy_files.h"

CWorkingFile::~CWorkingFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.Close();
}

bool CWorkingFile::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return OpenLocked();
}

bool CWorkingFile::OpenLocked() {
  if (!registered_) registered_ = CBusyFiles::Instance().Open(path_, size_.load()) != nullptr;
  if (registered_ && !file_.IsOpen()) {
    // Writing through the mapping would make the kernel zero every fresh page before
    // it is overwritten; a descriptor sees the same page cache as the mapping's
    // readers, so they see what is written.
    file_.Open(path_, platform::File::Mode::kReadWrite);
  }
  return registered_ && file_.IsOpen();
}

bool CWorkingFile::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_;
}

bool CWorkingFile::Write(int64_t offset, const void* data, int64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!OpenLocked()) return false;
  // A write that would be cut short by the end of the file loses bytes; saying it
  // succeeded would mark them downloaded.
  const int64_t size = size_.load();
  if (offset < 0 || length < 0 || offset > size || length > size - offset) {
    LogEvent("[ERROR]: Write of %lld bytes at %lld is outside the file('%s')!",
             static_cast<long long>(length), static_cast<long long>(offset), path_.c_str());
    return false;
  }
  return file_.WriteAt(offset, data, length);
}

int64_t CWorkingFile::ReadLocked(int64_t offset, void* buffer, int64_t length) {
  const int64_t size = size_.load();
  if (offset < 0 || length < 0 || offset > size) return 0;
  length = std::min(length, size - offset);
  return std::max<int64_t>(file_.ReadAt(offset, buffer, length), 0);
}

int64_t CWorkingFile::Read(int64_t offset, void* buffer, int64_t length, bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open ? !OpenLocked() : !file_.IsOpen()) return -1;
  return ReadLocked(offset, buffer, length);
}

bool CWorkingFile::Hash(int64_t offset, int64_t length, CMD5& md5, int64_t* doneOut) {
  std::vector<char> piece(static_cast<size_t>(std::clamp<int64_t>(length, 1, kPiece)));
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t done = 0;
  bool ok = OpenLocked();
  while (ok && done < length) {
    const int64_t want = std::min<int64_t>(length - done, kPiece);
    const int64_t got = ReadLocked(offset + done, piece.data(), want);
    if (got > 0) md5.Update(piece.data(), static_cast<size_t>(got));
    done += got;
    ok = got == want;
  }
  if (doneOut != nullptr) *doneOut = done;
  return ok;
}

void CWorkingFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.Close();
  registered_ = false;
  CBusyFiles::Instance().Close(path_);
}
