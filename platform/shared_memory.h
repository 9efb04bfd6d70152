// Named shared memory.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class SharedMemory {
 public:
  enum class NameKind {
    // A name the updater makes itself: it carries the user id, the object is created
    // with mode 0600, an object of that name owned by someone else is refused, and
    // the object disappears when its last user closes it (or dies), as a paging-file
    // mapping does.
    kOwn,
    // A name handed over by a host product: opened exactly as given (with the leading
    // "/" that POSIX wants); the host owns its lifetime.
    kAsGiven,
  };

  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Opens the object, creating it with `size` zero bytes when it does not exist (unless
  // `createIfMissing` is false: then a missing object fails with ENOENT), and maps
  // `size` bytes read-write. `createdByOther` tells whether it already existed. False
  // with LastError set on failure.
  bool Open(const std::string& name, size_t size, NameKind kind, bool* createdByOther,
            bool createIfMissing = true);
  void Close();

  enum class Step { kNone, kCreate, kMap };
  // Which step the last failed Open stopped at.
  Step FailedStep() const { return failedStep_; }

  void* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool IsOpen() const { return data_ != nullptr; }

  // The system-wide object name used for `name` (exposed for diagnostics and tests).
  static std::string ObjectName(const std::string& name, NameKind kind);

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  NameKind kind_ = NameKind::kOwn;
  std::string objectName_;
  int guardFd_ = -1;  // serialises create/open against the last user's removal
  int usersFd_ = -1;  // a shared lock held by every user of the object
  Step failedStep_ = Step::kNone;
};

}  // namespace platform
