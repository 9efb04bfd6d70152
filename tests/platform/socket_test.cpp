/*
 * Tests UniqueFd ownership and the platform socket helpers over loopback. Closed descriptors are
 * detected with fcntl, and fresh descriptors come from dup(0). Listen binds a real listener on the
 * loopback address with port 0 and reads back the port the kernel picked. The tests then resolve
 * that address, connect without blocking, wait, read the pending error, accept and send a few
 * bytes. A final test checks that a refused connect and a name that does not resolve come back as
 * errors.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace {

// F_GETFD fails on a descriptor that is not open, so -1 here means the descriptor was closed.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhenItsOwnerGoes) {
  // dup(0) gives two fresh descriptors to own without creating any files.
  int first = ::dup(0);
  int second = ::dup(0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    platform::UniqueFd owner(first);
    platform::UniqueFd moved(std::move(owner));
    // The moved-from owner must give up the descriptor, or two owners would close the same number.
    EXPECT_FALSE(owner.Valid());
    EXPECT_EQ(moved.Get(), first);
    EXPECT_TRUE(moved.Reset(second));  // the old one closes, the new one is held
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
  }
  // The scope's end closed the descriptor still held by moved, which was second after the Reset.
  EXPECT_FALSE(IsOpen(second));
  int kept = ::dup(0);
  platform::UniqueFd released(kept);
  // Release gives the descriptor back without closing it, so the caller must close it.
  EXPECT_EQ(released.Release(), kept);
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);
}

// A listening socket on `family`'s loopback address, kernel-picked port.
platform::UniqueFd Listen(int family, int& port) {
  // If socket fails, the bind below fails on the invalid descriptor and an empty UniqueFd is
  // returned.
  platform::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  // length is set for the family below; getsockname then uses it as both input and output.
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*v4);
  }
  // The zeroed address has port 0, so bind lets the kernel choose a port, and getsockname reads
  // the choice back.
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.Get(), 4) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return platform::UniqueFd();
  }
  // The port is stored in network byte order, so ntohs turns it into a plain number.
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return listener;
}

TEST(SocketAddressTest, ConnectsOverBothFamilies) {
  struct Case {
    int family;
    const char* host;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.host);
    int port = 0;
    platform::UniqueFd listener = Listen(c.family, port);
    ASSERT_TRUE(listener.Valid());
    std::vector<platform::SocketAddress> addresses;
    ASSERT_EQ(platform::ResolveAddresses(c.host, port, false, addresses), 0);
    ASSERT_FALSE(addresses.empty());
    // The first resolved address must print back as the same numeric text that was given.
    EXPECT_EQ(platform::FormatAddress(addresses[0]), c.host);
    platform::UniqueFd socket = platform::CreateSocketFor(addresses[0]);
    ASSERT_TRUE(socket.Valid());
    // Without blocking, ConnectAddress may return EINPROGRESS; WaitReady then waits up to the
    // timeout for the connect to finish.
    ASSERT_TRUE(platform::SetNonBlocking(socket.Get(), true));
    int error = platform::ConnectAddress(socket.Get(), addresses[0]);
    EXPECT_TRUE(error == 0 || error == EINPROGRESS) << error;
    EXPECT_GT(platform::WaitReady(socket.Get(), true, 5000), 0);
    // PendingError returns true when it could read the socket's error, and an error of 0 means the
    // connect succeeded.
    ASSERT_TRUE(platform::PendingError(socket.Get(), error));
    EXPECT_EQ(error, 0);
    platform::UniqueFd accepted(::accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.Valid());
    // DataWaiting must be false before the ping is sent and true once WaitReady sees it arrive.
    EXPECT_FALSE(platform::DataWaiting(accepted.Get()));
    EXPECT_EQ(platform::SendSome(socket.Get(), "ping", 4), 4);
    EXPECT_GT(platform::WaitReady(accepted.Get(), false, 5000), 0);
    EXPECT_TRUE(platform::DataWaiting(accepted.Get()));
  }
}

TEST(SocketAddressTest, RefusedAndUnresolvableAreErrors) {
  int port = 0;
  platform::UniqueFd listener = Listen(AF_INET, port);
  ASSERT_TRUE(listener.Valid());
  // Closing the listener frees the port, so a connect to it is refused.
  listener.Reset();  // nobody listens there any more
  std::vector<platform::SocketAddress> addresses;
  ASSERT_EQ(platform::ResolveAddresses("127.0.0.1", port, false, addresses), 0);
  platform::UniqueFd socket = platform::CreateSocketFor(addresses[0]);
  // This socket is left blocking, so the refusal comes back from ConnectAddress itself as
  // ECONNREFUSED.
  EXPECT_EQ(platform::ConnectAddress(socket.Get(), addresses[0]), ECONNREFUSED);
  // The .invalid top-level domain is reserved and never resolves; the vector, which held one
  // address, must be emptied.
  EXPECT_NE(platform::ResolveAddresses("no-such-host.invalid", 80, false, addresses), 0);
  EXPECT_TRUE(addresses.empty());
}

}  // namespace
