// A mutex that every process of the user sees by name. Creating it takes it; a
// second creator, in this or another process, learns that it already exists. The
// kernel lets go of it when the holder closes it or dies.
#pragma once

#include <string>

namespace platform {

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // True when the mutex is now held by this object. When another holder has it,
  // returns false with `alreadyExists` set; other failures leave it false and set
  // LastError.
  bool Create(const std::string& name, bool* alreadyExists);
  void Close();
  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
