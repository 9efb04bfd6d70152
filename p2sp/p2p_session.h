// One UDP conversation with another client. Made by CP2PClient::GetSession, it reads
// blocks from the peer (a hole punched through both NATs first); made by the client's
// main loop in accept mode, it serves the requesting peer from a thread of its own
// until nobody has spoken to it for the idle time.
//
// Who may speak: the requester side takes "FIN_HOLE" only from the server, "P2P_TRASH"
// and answers only from the peer being connected; the accept side answers only the
// addresses the server introduced for its peer (and one of the peer's own addresses
// that completed "P2P_CONNECT"). Anything else is dropped, so nobody can steer a
// session elsewhere or use this client to flood a third party.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/net_session.h"
#include "p2sp/p2p_message.h"
#include "p2sp/peer_list.h"
#include "platform/udp_socket.h"

class CP2PClient;

namespace p2p {
// A datagram socket with a receive time-out, bound to `bindIp` (any port) when that is
// set; false (logged, the socket closed) when it cannot be made.
bool OpenTimedSocket(platform::UdpSocket& socket, int timeoutMs, platform::Ipv4Address bindIp);
}  // namespace p2p

class CP2PSessionOnUDP : public INetSession {
 public:
  static constexpr int kSocketTimeoutMs = 1000;
  static constexpr int kTries = 3;
  static constexpr int kBindTries = 10;
  static constexpr uint32_t kSpeedTestMs = 3000;
  static constexpr uint32_t kJoinLimitMs = 6000;
  // Introduced addresses an accept service keeps for its peer.
  static constexpr size_t kMaxIntroduced = 32;

  // `client` outlives the session.
  CP2PSessionOnUDP(CP2PClient& client, const PeerRecord& peer, bool acceptMode);
  // Stops the accept thread (it ends within one socket time-out) and closes.
  ~CP2PSessionOnUDP() override;
  CP2PSessionOnUDP(const CP2PSessionOnUDP&) = delete;
  CP2PSessionOnUDP& operator=(const CP2PSessionOnUDP&) = delete;

  // Requester side.
  // Opens the socket on a port the server has seen ("MSG_DUMMY"), then binds it.
  bool Bind();
  // Asks the server to introduce us; true once the hole address is known.
  bool MakeHole();
  // "P2P_CONNECT" to the hole address; true once answered.
  bool Connect();
  // "READ_FILE": bytes copied into `buffer`, 0 at the end of the file, -1 on failure.
  NetRead Read(const std::string& fileKey, char* buffer, int room, int64_t offset, int count,
           bool keepReading) override;
  bool QueryFinishedBlocks(const std::string& fileKey, bool& full, std::vector<int>& ids);
  // Bytes per second over the speed test.
  int TestSpeed();
  const platform::UdpEndpoint& PeerAddress() const { return target_; }
  // File bytes every requester session of the process has read from peers.
  static int64_t TotalReadBytes() { return totalReadBytes_.load(); }

  // Accept side.
  // Adds an address the server introduced (a new session of the same machine), sends
  // the hole-punching burst to it, and starts the thread when it is not running.
  bool Introduce(const PeerRecord& requester);
  bool Running() const { return running_.load(); }
  // Asks the accept thread to end (without waiting).
  void RequestStop() { stopFlag_.store(true); }

 private:
  bool OpenSocket(uint16_t port);
  // One datagram from anyone within the time left until `deadlineTick`. False on
  // time-out or error (an error other than the time-out logged with `errorFormat`).
  bool ReceiveAny(uint64_t deadlineTick, std::vector<char>& buffer, p2p::CP2PMessage& message,
                  platform::UdpEndpoint& sender, const char* errorFormat);
  // Receives one datagram from `from` (any sender when unset) within the time left
  // until `deadlineTick`; datagrams from others are dropped. False on time-out.
  bool ReceiveFromPeer(const platform::UdpEndpoint& from, uint64_t deadlineTick,
                       std::vector<char>& buffer, p2p::CP2PMessage& message);
  bool IsPeerIp(platform::Ipv4Address ip) const;
  // Accept side.
  void SendBurst(const platform::UdpEndpoint& target, const PeerRecord& requester);
  void AcceptLoop();
  void Answer(const p2p::CP2PMessage& message, const platform::UdpEndpoint& from);
  bool MayAnswer(const platform::UdpEndpoint& from, bool connecting);

  CP2PClient& client_;
  const bool acceptMode_;
  platform::UdpSocket socket_;
  PeerRecord peer_;
  platform::UdpEndpoint server_;
  platform::UdpEndpoint target_;  // the hole address (requester side)
  std::thread acceptThread_;
  std::atomic<uint64_t> lastActive_{0};
  uint16_t boundPort_ = 0;
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> running_{false};
  bool samePublicIp_ = false;

  std::mutex introducedMutex_;
  std::vector<platform::UdpEndpoint> introduced_;  // accept side: who may be answered
  std::vector<platform::Ipv4Address> peerIps_;     // the peer's public and local IPs

  static inline std::atomic<int64_t> totalReadBytes_{0};
};
