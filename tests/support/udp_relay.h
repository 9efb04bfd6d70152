// A datagram relay on loopback that spoils the traffic on purpose: it stands between
// one client and one server, forwards both ways, and drops, duplicates, holds back
// (reorders) and delays datagrams as its faults say, from a seeded generator so a run
// can be repeated. Used in-process by the tests of the peer protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/udp_socket.h"

namespace kttest {

class UdpRelay {
 public:
  struct Faults {
    double drop = 0;       // chance a datagram is lost
    double duplicate = 0;  // chance it is sent twice
    double reorder = 0;    // chance it is held back until the next one has passed
    uint32_t delayMs = 0;  // added to every datagram
    uint32_t seed = 1;
  };
  struct Counts {
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
  };

  explicit UdpRelay(const Faults& faults);
  ~UdpRelay();  // stops the thread
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Binds both sides on 127.0.0.1 (ports the kernel picks) and starts forwarding.
  bool Start();
  // The server the client's datagrams go to; nothing is forwarded before it is set.
  void SetServer(const platform::UdpEndpoint& server);
  // Where the client sends to reach the server.
  platform::UdpEndpoint Front() const { return front_; }
  // The address the server sees the client's datagrams come from.
  platform::UdpEndpoint Back() const { return back_; }
  Counts Totals() const;

 private:
  struct Held;
  void Run();

  const Faults faults_;
  platform::UdpSocket frontSocket_;
  platform::UdpSocket backSocket_;
  platform::UdpEndpoint front_;
  platform::UdpEndpoint back_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  Counts counts_;                  // under mutex_
  platform::UdpEndpoint server_;   // under mutex_
};

}  // namespace kttest
