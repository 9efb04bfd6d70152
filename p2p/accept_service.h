// Serves one requesting machine: made by the client's main loop when the server
// forwards a hole request, it sends the hole-punching burst toward the requester and
// then answers its connects, speed tests, reads and finished-block queries from a
// thread of its own, until nobody has spoken to it for the idle time.
//
// Who may speak: only the addresses the server introduced for its peer (and one of
// the peer's own addresses that completed "P2P_CONNECT") are answered; anything else
// is dropped, so nobody can use this client to flood a third party.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/message.h"
#include "p2p/peer_record.h"
#include "p2p/session_context.h"
#include "p2p/timed_socket.h"

class CP2PAcceptService {
 public:
  static constexpr int kSocketTimeoutMs = 1000;
  // Introduced addresses kept for the peer.
  static constexpr size_t kMaxIntroduced = 32;
  // Datagrams moved by one system call each way. The answers to a whole batch of
  // requests go out in one send, where the socket hands runs of answers of one
  // length to one requester to the system as one.
  static constexpr size_t kReceiveBatch = 64;
  static constexpr size_t kSendBatch = 64;

  // `context.sharedFiles` is set and outlives the service.
  CP2PAcceptService(const P2PSessionContext& context, const PeerRecord& peer);
  // Stops the thread (it ends within one socket time-out), joins it and closes.
  ~CP2PAcceptService();
  CP2PAcceptService(const CP2PAcceptService&) = delete;
  CP2PAcceptService& operator=(const CP2PAcceptService&) = delete;

  // Adds an address the server introduced (a new session of the same machine), sends
  // the hole-punching burst to it, and starts the thread when it is not running.
  // Called by the client's main loop only. False when nothing could be sent.
  bool Introduce(const PeerRecord& requester);
  bool Running() const { return running_.load(); }
  // Where the service's socket is bound (unset before the first Introduce).
  platform::UdpEndpoint LocalEndpoint() const {
    platform::UdpEndpoint endpoint;
    return socket_.LocalEndpoint(endpoint) ? endpoint : platform::UdpEndpoint{};
  }
  // Asks the thread to end (without waiting).
  void RequestStop() { stopFlag_.store(true); }

 private:
  bool IsPeerIp(platform::Ipv4Address ip) const;  // introducedMutex_ held
  void SendBurst(const platform::UdpEndpoint& target, const PeerRecord& requester);
  void AcceptLoop();
  void Answer(const p2p::CP2PMessage& message, const platform::UdpEndpoint& from);
  // Writes the answer to a read into the next slot of `answers` (sent when full).
  void AnswerRead(const p2p::ReadFileRequestView& request, const platform::UdpEndpoint& from,
                  platform::UdpBatch& answers);
  void SendAnswers(platform::UdpBatch& answers);
  void AnswerFinishedBlocks(const p2p::CP2PMessage& message, const platform::UdpEndpoint& from);
  bool MayAnswer(const platform::UdpEndpoint& from, bool connecting);
  // MayAnswer for a datagram other than a connect, remembering the last sender let
  // through, so that a stream of reads does not take the lock once per datagram.
  bool MayAnswerKnown(const platform::UdpEndpoint& from);

  const P2PSessionContext context_;
  const PeerRecord peer_;
  const bool samePublicIp_;
  p2p::CTimedSocket socket_;
  std::thread thread_;
  std::atomic<uint64_t> lastActive_{0};
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> running_{false};

  mutable std::mutex introducedMutex_;
  std::vector<platform::UdpEndpoint> introduced_;  // who may be answered
  std::vector<platform::Ipv4Address> peerIps_;     // the peer's public and local IPs
  std::atomic<uint32_t> introducedVersion_{0};     // changes with introduced_

  // The accept thread's own.
  uint32_t threadId_ = 0;  // asked of the system once, not once per answer
  platform::UdpEndpoint lastAllowed_;
  uint32_t lastAllowedVersion_ = 0;
  std::string lastAllowedIp_;  // its dotted address, for the log
  std::string readerKey_;
  std::unique_ptr<ISharedReader> reader_;
};
