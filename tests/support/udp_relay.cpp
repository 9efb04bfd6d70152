#include "tests/support/udp_relay.h"

#include <poll.h>

#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace kttest {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct UdpRelay::Held {
  Clock::time_point due;
  bool toServer = false;
  std::string bytes;
};

UdpRelay::UdpRelay(const Faults& faults) : faults_(faults) {}

void UdpRelay::SetServer(const platform::UdpEndpoint& server) {
  std::lock_guard<std::mutex> guard(mutex_);
  server_ = server;
}

UdpRelay::~UdpRelay() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool UdpRelay::Start() {
  platform::Ipv4Address loopback = 0;
  if (!platform::ParseIpv4("127.0.0.1", loopback)) return false;
  for (auto [socket, endpoint] : {std::pair{&frontSocket_, &front_}, {&backSocket_, &back_}}) {
    if (!socket->Open() || !socket->Bind(loopback, 0) || !socket->LocalEndpoint(*endpoint)) {
      return false;
    }
    // A window arrives at once; the relay loses only what its faults say.
    socket->SetReceiveBuffer(4 * 1024 * 1024);
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

UdpRelay::Counts UdpRelay::Totals() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_;
}

void UdpRelay::Run() {
  std::mt19937 random(faults_.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  platform::UdpEndpoint client;
  std::deque<Held> delayed;  // in due order: every datagram is delayed alike
  Held heldBack;             // one datagram waiting for the next to pass it
  bool holding = false;
  std::vector<char> buffer(platform::kMaxUdpPayload);

  platform::UdpEndpoint server;
  auto send = [&](const Held& datagram) {
    if (datagram.toServer) {
      if (server.IsSet()) backSocket_.SendTo(datagram.bytes, server);
    } else if (client.IsSet()) {
      frontSocket_.SendTo(datagram.bytes, client);
    }
  };
  auto count = [&](uint64_t Counts::*field) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++(counts_.*field);
  };
  auto pass = [&](Held datagram) {
    if (chance(random) < faults_.drop) {
      count(&Counts::dropped);
      return;
    }
    const int copies = chance(random) < faults_.duplicate ? 2 : 1;
    if (copies == 2) count(&Counts::duplicated);
    for (int i = 0; i < copies; ++i) {
      datagram.due = Clock::now() + std::chrono::milliseconds(faults_.delayMs);
      delayed.push_back(datagram);
    }
  };

  while (!stop_.load()) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      server = server_;
    }
    const Clock::time_point now = Clock::now();
    while (!delayed.empty() && delayed.front().due <= now) {
      Held next = std::move(delayed.front());
      delayed.pop_front();
      if (!holding && chance(random) < faults_.reorder) {
        heldBack = std::move(next);
        heldBack.due = now;
        holding = true;
        count(&Counts::reordered);
        continue;
      }
      send(next);
      count(&Counts::forwarded);
      if (holding) {
        send(heldBack);
        count(&Counts::forwarded);
        holding = false;
      }
    }
    int waitMs = 1;
    if (!delayed.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(delayed.front().due - now);
      waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1)));
    }
    if (holding && now - heldBack.due > std::chrono::milliseconds(5)) {
      // Nothing came to pass it: it goes out after a short wait rather than never.
      send(heldBack);
      count(&Counts::forwarded);
      holding = false;
    }
    platform::UdpSocket* sockets[] = {&frontSocket_, &backSocket_};
    bool any = false;
    for (size_t side = 0; side < 2; ++side) {
      // Everything waiting on a side is taken before anything is sent on.
      while (sockets[side]->WaitReadable(0)) {
        platform::UdpEndpoint from;
        const long got = sockets[side]->ReceiveFrom(buffer.data(), buffer.size(), from);
        if (got < 0) break;
        any = true;
        Held datagram;
        datagram.toServer = side == 0;
        if (side == 0) {
          client = from;
        } else if (!(from == server)) {
          continue;
        }
        datagram.bytes.assign(buffer.data(), static_cast<size_t>(got));
        pass(std::move(datagram));
      }
    }
    if (!any && waitMs > 0) frontSocket_.WaitReadable(waitMs);
  }
}

}  // namespace kttest
