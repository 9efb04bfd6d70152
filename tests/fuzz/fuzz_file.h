// The one file a fuzz target works on: in a private folder of its own, rewritten for
// every input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kttest {

inline std::string FuzzFilePath(const char* name) {
  std::string folder = "/tmp/kt-fuzz-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  return folder + "/" + name;
}

inline void WriteFuzzFile(const std::string& path, const uint8_t* data, size_t size) {
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::close(fd) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    std::abort();
  }
}

inline bool ReadFuzzFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return true;
}

}  // namespace kttest
