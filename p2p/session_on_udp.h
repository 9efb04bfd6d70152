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
#include <memory>
#include <string>
#include <vector>

#include "common/block_id.h"
#include "netsession/net_session.h"
#include "p2p/ledbat_window.h"
#include "p2p/peer_record.h"
#include "p2p/read_window.h"
#include "p2p/round_trip.h"
#include "p2p/session_context.h"
#include "p2p/timed_socket.h"

class CP2PSessionOnUDP : public INetSession {
 public:
  static constexpr int kSocketTimeoutMs = 1000;
  static constexpr int kTries = 3;
  static constexpr int kBindTries = 10;
  // Long enough to tell a peer that answers from one that does not; the engine ranks
  // sources by what their blocks then show. The test sends its few requests at once
  // and ends when their answers are in: a small burst says little of what a window
  // of reads will carry, so waiting longer tells nothing more and delays the reads.
  static constexpr uint32_t kSpeedTestMs = 1000;
  static constexpr int kSpeedTestAnswers = 8;
  // Bytes one "READ_FILE" asks for: below any path's MTU, so that no answer is
  // fragmented; a peer behind the same public address is on the local network.
  static constexpr int kReadUnit = 1000;
  static constexpr int kSameAddressReadUnit = 40960;
  // Bytes asked for and not yet handed to the caller, at most.
  static constexpr int64_t kMaxWindowBytes = 4 * 1024 * 1024;
  // A read with nothing answered for this long (or two time-outs, when they are
  // longer) fails, as the three tries of one second each did.
  static constexpr uint64_t kSilenceUs = uint64_t{kTries} * kSocketTimeoutMs * 1000;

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
  // "READ_FILE": bytes copied into `buffer`, the end of the file, or a failure. A
  // window of requests of one read unit each is kept in flight, up to `offset + count`
  // (so the caller says how far it will read: to the end of its block); with
  // `keepReading` the next call goes on where this one stopped and finds the answers
  // that came meanwhile. Lost requests are sent again after a time-out from the
  // measured round trip; the window follows CLedbatWindow.
  //
  // Told by AllowReadAhead, the window runs on past `offset + count`; a following
  // read that continues in order (same key, at the offset this one delivered up to)
  // keeps the requests in flight and the answers already in. A read elsewhere starts
  // a new run and drops them. A refusal or the end of the data while requests past
  // the current read are out is taken as theirs: the read-ahead ends there and the
  // current read goes on. So is one that comes shortly after requests were dropped.
  // Fails (logged) when the peer refuses the read itself, ends the data before it, or
  // stays silent for kSilenceUs.
  NetRead Read(const std::string& fileKey, char* buffer, int room, int64_t offset, int count,
           bool keepReading) override;
  // Called by the thread that reads, between reads. Holds for the read that follows
  // and the reads that continue it in order.
  void AllowReadAhead(int64_t end) override;
  void SetStopFlag(const std::atomic<bool>* stop) override { stop_ = stop; }
  // Reads from `target` directly, a peer whose address is known without the server
  // (the hole is already open, or it is on this machine). False when no socket opens.
  bool Attach(const platform::UdpEndpoint& target);
  // Bytes per request to this peer.
  int ReadUnit() const { return samePublicIp_ ? kSameAddressReadUnit : kReadUnit; }
  const p2p::CLedbatWindow& Window() const { return congestion_; }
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
  // One pass of the read loop: resends what expired, sends what the window allows,
  // waits for answers and takes them. False when the read must fail (logged).
  bool Pump(const std::string& fileKey);
  bool SendRequest(const std::string& fileKey, int64_t offset, int64_t length);
  bool FlushRequests();
  void TakeAnswers(const std::string& fileKey);
  // A refusal or an end of data came: true when it ends the read-ahead only.
  bool EndsReadAheadOnly(uint64_t nowUs);

  const P2PSessionContext context_;
  const PeerRecord peer_;
  const std::string peerText_;  // its public address, for the log
  p2p::CTimedSocket socket_;
  platform::UdpEndpoint target_;  // the hole address
  uint16_t boundPort_ = 0;
  bool samePublicIp_ = false;
  std::vector<platform::Ipv4Address> peerIps_;  // the peer's public and local IPs
  const std::atomic<bool>* stop_ = nullptr;

  // The read under way; made on the first read.
  std::unique_ptr<p2p::CReadWindow> window_;
  std::unique_ptr<platform::UdpBatch> sendBatch_;
  std::unique_ptr<platform::UdpBatch> receiveBatch_;
  std::string readKey_;
  p2p::CRoundTrip roundTrip_;
  p2p::CLedbatWindow congestion_{static_cast<double>(p2p::CReadWindow::kMaxSlots)};
  uint64_t lastAnswerUs_ = 0;
  bool endSeen_ = false;
  bool refused_ = false;
  int64_t readEnd_ = 0;     // where the read under way ends
  int64_t aheadEnd_ = 0;    // how far the window may run on past it (0: not at all)
  bool aheadFresh_ = false;  // told since the last read began
  // Until then, a refusal or an end may answer a request that was dropped (read
  // ahead, or of a run left behind) and does not count against the read under way.
  uint64_t staleAnswersUntilUs_ = 0;

  static inline std::atomic<int64_t> totalReadBytes_{0};
};
