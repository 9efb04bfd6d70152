/*
 * Each function calls the operating system directly for one fact about the host: its name, the
 * first IPv4 address of a name, the kernel identity, a CPUID leaf or a drive's ATA IDENTIFY block.
 * All but GetKernelIdentity clear or zero their output first, so a false return leaves it empty.
 * Most of them leave the failure reason in errno.
 */
#include "platform/host_facts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform {

bool ComputerName(std::string& name, size_t bufferSize) {
  name.clear();
  if (bufferSize == 0) return false;
  std::string buffer(bufferSize, '\0');
  if (::gethostname(buffer.data(), bufferSize) != 0) return false;
  // Capping the scan at bufferSize - 1 bounds it even when gethostname fills the whole buffer
  // without a terminator, and keeps the name within bufferSize - 1 bytes.
  buffer.resize(::strnlen(buffer.c_str(), bufferSize - 1));
  name = buffer;
  return true;
}

bool FirstIPv4Address(const std::string& hostName, std::string& address) {
  address.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = ::getaddrinfo(hostName.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    // getaddrinfo returns its own error code instead of setting errno, so that code is stored in
    // errno. A success with no entries becomes ENOENT.
    errno = result != 0 ? result : ENOENT;
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  // The AF_INET hint limits results to IPv4, so the first entry holds a sockaddr_in. Only that
  // entry is used.
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  bool ok = ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text)) != nullptr;
  ::freeaddrinfo(found);
  if (ok) address = text;
  return ok;
}

bool GetKernelIdentity(KernelIdentity& identity) {
  utsname names{};
  if (::uname(&names) != 0) return false;
  identity.system = names.sysname;
  identity.release = names.release;
  identity.machine = names.machine;
  return true;
}

bool ProcessorIdentification(uint32_t leaf, std::array<uint32_t, 4>& registers) {
  // Zeroed first, so a refused leaf or a build that is not x86 leaves all four registers 0.
  registers = {0, 0, 0, 0};
#if defined(__i386__) || defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid refuses a leaf above the highest one the processor offers.
  if (__get_cpuid(leaf, &eax, &ebx, &ecx, &edx) == 0) return false;
  registers = {eax, ebx, ecx, edx};
  return true;
#else
  (void)leaf;
  return false;
#endif
}

bool ReadAtaIdentify(const std::string& devicePath, std::array<uint8_t, 512>& identify) {
  identify.fill(0);
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting on the device. An open interrupted by a signal is
    // retried.
    fd = ::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // The kernel hands back the IDENTIFY words unchanged.
  bool ok = ::ioctl(fd, HDIO_GET_IDENTITY, identify.data()) == 0;
  // The ioctl's errno is saved because close may overwrite it.
  int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

}  // namespace platform
