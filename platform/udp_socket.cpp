#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

sockaddr_in ToSockaddr(const UdpEndpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.ip;
  address.sin_port = htons(endpoint.port);
  return address;
}

UdpEndpoint FromSockaddr(const sockaddr_in& address) {
  return UdpEndpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

// A run sent as one: the system takes at most this many datagrams in one send.
constexpr size_t kMaxRun = 64;
// Only datagrams that fit an Ethernet frame are sent in runs: a longer one is cut
// into IP fragments anyway, and the system refuses runs of datagrams over the
// path's MTU.
constexpr size_t kMaxRunDatagram = 1472;
// One receive buffer holds a whole run the system delivered together.
constexpr size_t kLandingRoom = 65536;
constexpr size_t kMaxLandings = 16;

// Room for the one control message of a run: its datagram length (a 16-bit value
// when sending, an int when receiving).
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(int));

// The datagram length of a run the system delivered in one buffer; 0 for a single
// datagram.
size_t RunDatagramLength(const msghdr& header) {
  for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
    if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
      int length = 0;
      std::memcpy(&length, CMSG_DATA(control), sizeof(length));
      return length > 0 ? static_cast<size_t>(length) : 0;
    }
  }
  return 0;
}

// Whether a send error says the system does not send runs (rather than that this
// datagram or this peer is wrong).
bool IsRunRefused(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace

std::string UdpEndpoint::ToString() const {
  return FormatIpv4(ip) + ":" + std::to_string(port);
}

bool UdpSocket::Open() {
  fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  return fd_.Valid();
}

bool UdpSocket::SetReceiveTimeout(int milliseconds) {
  return platform::SetReceiveTimeout(fd_.Get(), milliseconds);
}

bool UdpSocket::SetReceiveBuffer(int bytes) {
  return ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

bool UdpSocket::Bind(Ipv4Address ip, uint16_t port) {
  const sockaddr_in address = ToSockaddr(UdpEndpoint{ip, port});
  return ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool UdpSocket::LocalEndpoint(UdpEndpoint& endpoint) const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  endpoint = FromSockaddr(address);
  return true;
}

bool UdpSocket::SendTo(const void* data, size_t size, const UdpEndpoint& to) {
  const sockaddr_in address = ToSockaddr(to);
  ssize_t sent;
  do {
    sent = ::sendto(fd_.Get(), data, size, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && static_cast<size_t>(sent) == size;
}

long UdpSocket::ReceiveFrom(void* buffer, size_t size, UdpEndpoint& from) {
  sockaddr_in address{};
  iovec vector{buffer, size};
  alignas(cmsghdr) char control[kControlRoom];
  msghdr header{};
  ssize_t received;
  do {
    header.msg_name = &address;
    header.msg_namelen = sizeof(address);
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    received = ::recvmsg(fd_.Get(), &header, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return -1;
  from = FromSockaddr(address);
  // A run delivered in one buffer (only once ReceiveMany asked for runs) gives its
  // first datagram here; the others are lost, as datagrams may be.
  const size_t run = RunDatagramLength(header);
  if (run > 0 && static_cast<size_t>(received) > run) received = static_cast<ssize_t>(run);
  return static_cast<long>(received);
}

// What one send of the staged datagrams hands the system: a message per run or
// single datagram, a vector per datagram.
struct UdpBatch::Headers {
  std::unique_ptr<mmsghdr[]> messages;
  std::unique_ptr<iovec[]> vectors;
  std::unique_ptr<sockaddr_in[]> addresses;
  std::unique_ptr<char[]> controls;   // kControlRoom per message
  std::unique_ptr<size_t[]> firsts;   // the first datagram of each message
  std::unique_ptr<bool[]> runs;       // whether the message is a run
};

struct UdpBatch::Landing {
  size_t count = 0;
  std::unique_ptr<char[]> buffers;  // kLandingRoom each
  std::unique_ptr<mmsghdr[]> messages;
  std::unique_ptr<iovec[]> vectors;
  std::unique_ptr<sockaddr_in[]> addresses;
  std::unique_ptr<char[]> controls;
};

UdpBatch::UdpBatch(size_t count, size_t size)
    : count_(count),
      size_(size),
      buffers_(std::make_unique_for_overwrite<char[]>(count * size)),
      headers_(std::make_unique<Headers>()) {
  entries_.resize(count);
  headers_->messages = std::make_unique<mmsghdr[]>(count);
  headers_->vectors = std::make_unique<iovec[]>(count);
  headers_->addresses = std::make_unique<sockaddr_in[]>(count);
  headers_->controls = std::make_unique<char[]>(count * kControlRoom);
  headers_->firsts = std::make_unique<size_t[]>(count);
  headers_->runs = std::make_unique<bool[]>(count);
}

UdpBatch::~UdpBatch() = default;

UdpBatch::Landing& UdpBatch::ReceiveArea() {
  if (landing_) return *landing_;
  auto landing = std::make_unique<Landing>();
  // The pages of a buffer are only taken when a datagram lands in them.
  landing->count = std::clamp<size_t>(count_, 1, kMaxLandings);
  landing->buffers = std::make_unique_for_overwrite<char[]>(landing->count * kLandingRoom);
  landing->messages = std::make_unique<mmsghdr[]>(landing->count);
  landing->vectors = std::make_unique<iovec[]>(landing->count);
  landing->addresses = std::make_unique<sockaddr_in[]>(landing->count);
  landing->controls = std::make_unique<char[]>(landing->count * kControlRoom);
  // A run of small datagrams fills many entries from one buffer.
  entries_.reserve(std::max(count_, landing->count * kMaxRun));
  landing_ = std::move(landing);
  return *landing_;
}

void UdpBatch::Append(const char* data, size_t length, const UdpEndpoint& peer) {
  if (used_ == entries_.size()) entries_.emplace_back();
  // A datagram longer than a slot is cut, as a receive into the slot would.
  entries_[used_++] = Entry{data, std::min(length, size_), peer};
}

void UdpBatch::Commit(size_t length, const UdpEndpoint& to) {
  if (used_ >= count_) return;
  entries_[used_] = Entry{buffers_.get() + used_ * size_, std::min(length, size_), to};
  ++used_;
}

bool UdpSocket::WaitReadable(int milliseconds) {
  pollfd entry{fd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

void UdpSocket::AskCoalescedReceives() {
  if (coalescingAsked_) return;
  coalescingAsked_ = true;
  const int on = 1;
  // A system that cannot deliver runs delivers single datagrams, which are read the same.
  (void)::setsockopt(fd_.Get(), SOL_UDP, UDP_GRO, &on, sizeof(on));
}

int UdpSocket::ReceiveMany(UdpBatch& batch) {
  UdpBatch::Landing& landing = batch.ReceiveArea();
  AskCoalescedReceives();
  for (size_t i = 0; i < landing.count; ++i) {
    landing.vectors[i] = iovec{landing.buffers.get() + i * kLandingRoom, kLandingRoom};
    msghdr& header = landing.messages[i].msg_hdr;
    header.msg_iov = &landing.vectors[i];
    header.msg_iovlen = 1;
    header.msg_name = &landing.addresses[i];
    header.msg_namelen = sizeof(sockaddr_in);
    header.msg_control = landing.controls.get() + i * kControlRoom;
    header.msg_controllen = kControlRoom;
    header.msg_flags = 0;
  }
  batch.used_ = 0;
  int received;
  do {
    received = ::recvmmsg(fd_.Get(), landing.messages.get(), static_cast<unsigned>(landing.count),
                          MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return IsReceiveTimeout(errno) ? 0 : -1;
  for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
    const msghdr& header = landing.messages[i].msg_hdr;
    const char* data = landing.buffers.get() + i * kLandingRoom;
    const size_t length = landing.messages[i].msg_len;
    const UdpEndpoint peer = FromSockaddr(landing.addresses[i]);
    const size_t run = RunDatagramLength(header);
    if (run == 0 || run >= length) {
      batch.Append(data, length, peer);
      continue;
    }
    // Callers see one datagram per entry, as the peer sent them; the last of a run
    // may be shorter.
    ++coalescedReceives_;
    for (size_t offset = 0; offset < length; offset += run) {
      batch.Append(data + offset, std::min(run, length - offset), peer);
    }
  }
  return static_cast<int>(batch.used_);
}

namespace {

// Sends messages [first, count) of `messages`; the index of the first message the
// system did not take (count when all went), errno set when it is not count.
size_t SendMessages(int fd, mmsghdr* messages, size_t first, size_t count) {
  while (first < count) {
    const int sent = ::sendmmsg(fd, messages + first, static_cast<unsigned>(count - first),
                                MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    first += static_cast<size_t>(sent);
  }
  return first;
}

}  // namespace

bool UdpSocket::SendMany(UdpBatch& batch) {
  UdpBatch::Headers& headers = *batch.headers_;
  const size_t staged = batch.used_;
  batch.used_ = 0;
  // Lays out messages for the datagrams from `from` on; their number.
  auto layOut = [&](size_t from, bool inRuns) {
    size_t count = 0;
    for (size_t i = from; i < staged;) {
      const UdpBatch::Entry& head = batch.entries_[i];
      size_t n = 1;
      size_t total = head.length;
      if (inRuns && head.length > 0 && head.length <= kMaxRunDatagram) {
        // A run goes on while datagrams have the head's length; a shorter one ends
        // it as its last.
        while (i + n < staged && n < kMaxRun) {
          const UdpBatch::Entry& next = batch.entries_[i + n];
          if (next.length == 0 || next.length > head.length || !(next.peer == head.peer) ||
              total + next.length > kMaxUdpPayload) {
            break;
          }
          total += next.length;
          ++n;
          if (next.length < head.length) break;
        }
      }
      for (size_t k = 0; k < n; ++k) {
        headers.vectors[i + k] =
            iovec{const_cast<char*>(batch.entries_[i + k].data), batch.entries_[i + k].length};
      }
      headers.addresses[count] = ToSockaddr(head.peer);
      msghdr& header = headers.messages[count].msg_hdr;
      header = msghdr{};
      header.msg_name = &headers.addresses[count];
      header.msg_namelen = sizeof(sockaddr_in);
      header.msg_iov = &headers.vectors[i];
      header.msg_iovlen = n;
      if (n > 1) {
        char* control = headers.controls.get() + count * kControlRoom;
        std::memset(control, 0, kControlRoom);
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        cmsghdr* segment = CMSG_FIRSTHDR(&header);
        segment->cmsg_level = SOL_UDP;
        segment->cmsg_type = UDP_SEGMENT;
        segment->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t length = static_cast<uint16_t>(head.length);
        std::memcpy(CMSG_DATA(segment), &length, sizeof(length));
      }
      headers.firsts[count] = i;
      headers.runs[count] = n > 1;
      ++count;
      i += n;
    }
    return count;
  };
  const size_t count = layOut(0, !sendsSingly_);
  const size_t done = SendMessages(fd_.Get(), headers.messages.get(), 0, count);
  for (size_t m = 0; m < done; ++m) coalescedSends_ += headers.runs[m] ? 1 : 0;
  if (done == count) return true;
  if (!headers.runs[done] || !IsRunRefused(errno)) return false;
  // The system does not send runs here (an old kernel, a device or a socket setting
  // that cannot): the rest goes one datagram at a time, now and from now on.
  sendsSingly_ = true;
  const size_t rest = layOut(headers.firsts[done], false);
  return SendMessages(fd_.Get(), headers.messages.get(), 0, rest) == rest;
}

bool IsReceiveTimeout(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

bool LocalAddressToward(const UdpEndpoint& to, Ipv4Address& local) {
  // Connecting a datagram socket sends nothing; it only makes the system choose the
  // route, and with it the source address.
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle < 0) return false;
  UdpEndpoint target = to;
  if (target.port == 0) target.port = 9;
  const sockaddr_in address = ToSockaddr(target);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  const bool ok =
      ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  CloseSocket(handle);
  if (ok) local = bound.sin_addr.s_addr;
  return ok && local != 0;
}

}  // namespace platform
