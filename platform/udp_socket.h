// IPv4 datagram sockets for the P2P client: one owning handle type with the few calls
// the client makes, so that code above this folder never includes the system's socket
// headers. Error numbers are errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace platform {

// An IPv4 address (network byte order) and a port (host byte order).
struct UdpEndpoint {
  Ipv4Address ip = 0;
  uint16_t port = 0;

  bool operator==(const UdpEndpoint& other) const = default;
  bool IsSet() const { return ip != 0 && port != 0; }
  // "%s:%d".
  std::string ToString() const;
};

// The largest payload one IPv4 UDP datagram can carry.
inline constexpr size_t kMaxUdpPayload = 65507;

class UdpSocket;

// Datagrams moved by one system call each way: the buffers are made once, so a busy
// reader or server neither allocates nor enters the kernel once per datagram.
//
// Sending: up to Capacity() datagrams of up to SlotSize() bytes are staged, then
// UdpSocket::SendMany sends them. Receiving: UdpSocket::ReceiveMany fills the batch
// with every datagram waiting; it may hand out more than Capacity() of them when the
// system delivered several in one buffer, and cuts a datagram longer than SlotSize().
class UdpBatch {
 public:
  // Room for `count` staged datagrams of up to `size` bytes each.
  UdpBatch(size_t count, size_t size);
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  size_t Capacity() const { return count_; }
  size_t SlotSize() const { return size_; }
  // The datagrams the last receive filled (or that are staged to send).
  size_t Size() const { return used_; }
  const char* Data(size_t i) const { return entries_[i].data; }
  size_t Length(size_t i) const { return entries_[i].length; }
  UdpEndpoint Peer(size_t i) const { return entries_[i].peer; }

  // Staging for SendMany: a slot to write up to SlotSize() bytes into, then Commit;
  // nullptr when every slot is staged.
  char* StageBuffer() { return used_ < count_ ? buffers_.get() + used_ * size_ : nullptr; }
  void Commit(size_t length, const UdpEndpoint& to);
  void Clear() { used_ = 0; }

 private:
  friend class UdpSocket;
  struct Entry {
    const char* data = nullptr;
    size_t length = 0;
    UdpEndpoint peer;
  };
  struct Headers;
  struct Landing;
  // The receive buffers, made on the first receive (a batch that only sends never
  // needs them).
  Landing& ReceiveArea();
  void Append(const char* data, size_t length, const UdpEndpoint& peer);

  size_t count_;
  size_t size_;
  size_t used_ = 0;
  std::unique_ptr<char[]> buffers_;
  std::vector<Entry> entries_;
  std::unique_ptr<Headers> headers_;
  std::unique_ptr<Landing> landing_;
};

class UdpSocket {
 public:
  // A new socket (closing any held one) that programs started later do not inherit;
  // false (LastSocketError set) on failure.
  bool Open();
  bool IsOpen() const { return fd_.Valid(); }
  void Close() { fd_.Reset(); }
  // Time limit of one receive; a receive that runs out fails with EWOULDBLOCK.
  bool SetReceiveTimeout(int milliseconds);
  // Asks for room for `bytes` of datagrams waiting to be read (the system may give
  // less); false when it refused.
  bool SetReceiveBuffer(int bytes);
  // Binds to `ip` (0: every local interface) and `port` (0: one the system picks).
  bool Bind(Ipv4Address ip, uint16_t port);
  // The address the socket is bound to.
  bool LocalEndpoint(UdpEndpoint& endpoint) const;
  // Sends one datagram; true when the system took all of it.
  bool SendTo(const void* data, size_t size, const UdpEndpoint& to);
  bool SendTo(const std::string& datagram, const UdpEndpoint& to) {
    return SendTo(datagram.data(), datagram.size(), to);
  }
  // Receives one datagram of at most `size` bytes (a longer one is cut): its length,
  // or -1 (LastSocketError set; EWOULDBLOCK when the time-out ran out). Restarted when
  // a signal interrupts it.
  long ReceiveFrom(void* buffer, size_t size, UdpEndpoint& from);
  // Waits up to `milliseconds` (0: not at all) for a datagram to read; false on
  // time-out or error.
  bool WaitReadable(int milliseconds);
  // Every datagram waiting now, up to the batch's capacity, without waiting: their
  // number (0 when none waits), or -1 on an error (LastSocketError set).
  int ReceiveMany(UdpBatch& batch);
  // Sends the staged datagrams and clears the batch; false when the system did not
  // take all of them (LastSocketError set). Consecutive datagrams of one length to
  // one peer go to the system as one run that it cuts into the same datagrams late,
  // so routing, filtering and address translation see the run once; where the system
  // refuses runs, this socket sends one datagram at a time from then on.
  bool SendMany(UdpBatch& batch);

  // How many runs of several datagrams the system took in one send, and how many
  // received buffers carried several datagrams (since the socket was made).
  size_t CoalescedSends() const { return coalescedSends_; }
  size_t CoalescedReceives() const { return coalescedReceives_; }
  // Whether the system refused a run, so that this socket no longer sends any.
  bool SendsSingly() const { return sendsSingly_; }
  // The system's handle, for an option this class does not set.
  SocketHandle Handle() const { return fd_.Get(); }

 private:
  // Asks the system once to deliver runs of datagrams from one sender in one buffer.
  void AskCoalescedReceives();

  UniqueFd fd_;
  bool sendsSingly_ = false;
  bool coalescingAsked_ = false;
  size_t coalescedSends_ = 0;
  size_t coalescedReceives_ = 0;
};

// Whether a receive error is the time-out running out.
bool IsReceiveTimeout(int error);
// The local address the system would send from to reach `to` (nothing is sent).
bool LocalAddressToward(const UdpEndpoint& to, Ipv4Address& local);

}  // namespace platform
