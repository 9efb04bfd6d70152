// One UDP conversation that reads from another client. Made by CP2PClient::GetSession:
// it opens a port the server has seen, asks the server to introduce it (a hole punched
// through both NATs), connects, and then reads blocks, measures the peer and asks
// which blocks it holds.
//
// Who may speak: "FIN_HOLE" is taken only from the server, "P2P_TRASH" and every
// answer only from the peer being connected; anything else is dropped, so nobody can
// steer the session elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/block_id.h"
#include "http/net_session.h"
#include "p2p/peer_record.h"
#include "p2p/session_context.h"
#include "p2p/timed_socket.h"

class CP2PSessionOnUDP : public INetSession {
 public:
  static constexpr int kSocketTimeoutMs = 1000;
  static constexpr int kTries = 3;
  static constexpr int kBindTries = 10;
  static constexpr uint32_t kSpeedTestMs = 3000;

  CP2PSessionOnUDP(const P2PSessionContext& context, const PeerRecord& peer);
  ~CP2PSessionOnUDP() override = default;
  CP2PSessionOnUDP(const CP2PSessionOnUDP&) = delete;
  CP2PSessionOnUDP& operator=(const CP2PSessionOnUDP&) = delete;

  // Opens the socket on a port the server has seen ("MSG_DUMMY"), then binds it.
  bool Bind();
  // Asks the server to introduce us; true once the hole address is known.
  bool MakeHole();
  // "P2P_CONNECT" to the hole address; true once answered.
  bool Connect();
  // "READ_FILE": bytes copied into `buffer`, the end of the file, or a failure.
  NetRead Read(const std::string& fileKey, char* buffer, int room, int64_t offset, int count,
           bool keepReading) override;
  // "QUERY_FINBLK": the blocks the peer holds (`full`: all of them); false (logged)
  // when it did not answer.
  bool QueryFinishedBlocks(const std::string& fileKey, bool& full, std::vector<BlockId>& ids);
  // Bytes per second over the speed test.
  int TestSpeed();
  const platform::UdpEndpoint& PeerAddress() const { return target_; }
  // File bytes every session of the process has read from peers.
  static int64_t TotalReadBytes() { return totalReadBytes_.load(); }

 private:
  bool OpenSocket(uint16_t port);
  bool IsPeerIp(platform::Ipv4Address ip) const;

  const P2PSessionContext context_;
  const PeerRecord peer_;
  p2p::CTimedSocket socket_;
  platform::UdpEndpoint target_;  // the hole address
  uint16_t boundPort_ = 0;
  bool samePublicIp_ = false;
  std::vector<platform::Ipv4Address> peerIps_;  // the peer's public and local IPs

  static inline std::atomic<int64_t> totalReadBytes_{0};
};
