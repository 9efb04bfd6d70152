// One owner for a file or socket descriptor: it is closed exactly once, when its owner
// goes or takes another, so no return path has to close it by hand and none can close
// it twice.
#pragma once

#include <utility>

namespace platform {

class UniqueFd {
 public:
  static constexpr int kInvalid = -1;

  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // Keeps errno as it was, so a failure being reported survives the close on the way out.
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives the descriptor away; this owner holds none afterwards.
  int Release() { return std::exchange(fd_, kInvalid); }
  // Closes the descriptor held (if any) and takes `fd`. False when the system refused
  // to close the old one; it is not held any more either way (Linux has released it
  // even then, and closing it again could hit a descriptor another thread just got).
  bool Reset(int fd = kInvalid);

 private:
  int fd_ = kInvalid;
};

}  // namespace platform
