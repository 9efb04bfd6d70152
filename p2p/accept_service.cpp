/*
 * Runs a UDP service for one remote peer. Introduce records the address the server named, opens
 * the socket, sends the hole-punching burst and starts AcceptLoop on its own thread. The loop
 * receives datagrams in batches and drops every sender not in introduced_, except a connect from
 * one of the peer's IPs. It writes read answers straight into a batch of outgoing slots and
 * answers other requests one by one. introducedMutex_ guards the allow list shared by Introduce
 * and the thread, and introducedVersion_ lets the thread cache its last allowed sender. The loop
 * ends on stopFlag_ or once lastActive_ is older than the idle limit; running_ then lets the next
 * Introduce restart it.
 */
#include "p2p/accept_service.h"

#include <algorithm>
#include <cstring>

#include "common/log4c.h"
#include "common/named_thread.h"
#include "p2p/rate_cap.h"
#include "platform/clock.h"
#include "platform/process.h"

using p2p::CP2PMessage;
using p2p::MessageType;

CP2PAcceptService::CP2PAcceptService(const P2PSessionContext& context, const PeerRecord& peer)
    : context_(context),
      peer_(peer),
      samePublicIp_(!peer.publicIp.empty() && peer.publicIp == context.publicIp) {
  // Empty or unparsable addresses are left out of peerIps_, so they can never admit a connect.
  for (const std::string* ip : {&peer.publicIp, &peer.localIp}) {
    platform::Ipv4Address address = 0;
    if (!ip->empty() && platform::ParseIpv4(*ip, address)) peerIps_.push_back(address);
  }
}

CP2PAcceptService::~CP2PAcceptService() {
  stopFlag_.store(true);
  // The thread looks at the flag after every receive, which times out after
  // kSocketTimeoutMs: the join is bounded by that. The socket is closed after the
  // join, never under a receive.
  if (thread_.joinable()) thread_.join();
  socket_.Close();
}

bool CP2PAcceptService::IsPeerIp(platform::Ipv4Address ip) const {
  return std::find(peerIps_.begin(), peerIps_.end(), ip) != peerIps_.end();
}

bool CP2PAcceptService::Introduce(const PeerRecord& requester) {
  const platform::UdpEndpoint publicAddress =
      p2p::EndpointOf(requester.publicIp, requester.publicPort);
  const platform::UdpEndpoint localAddress =
      p2p::EndpointOf(requester.localIp, requester.localPort);
  const platform::UdpEndpoint target = samePublicIp_ ? localAddress : publicAddress;
  if (!target.IsSet()) return false;
  {
    std::lock_guard<std::mutex> guard(introducedMutex_);
    if (std::find(introduced_.begin(), introduced_.end(), target) == introduced_.end()) {
      // At the limit the oldest address is dropped, so at most kMaxIntroduced (32) senders are
      // answered.
      if (introduced_.size() >= kMaxIntroduced) introduced_.erase(introduced_.begin());
      introduced_.push_back(target);
      // The version bump makes the accept thread recheck its cached sender, which may just have
      // been dropped.
      introducedVersion_.fetch_add(1);
    }
    // Both of the requester's IPs join peerIps_, so a later connect from a new port of either is
    // admitted by MayAnswer.
    for (platform::Ipv4Address ip : {publicAddress.ip, localAddress.ip}) {
      if (ip != 0 && !IsPeerIp(ip)) peerIps_.push_back(ip);
    }
  }
  // The socket is opened only when it is not open yet; later introductions reuse it and its local
  // port.
  if (!socket_.IsOpen() && !socket_.OpenTimed(kSocketTimeoutMs, context_.bindAddress)) {
    return false;
  }
  // Refreshing the idle stamp first keeps a restarted loop from ending at once on an old value.
  lastActive_.store(platform::TickCount64());
  SendBurst(target, requester);
  // A running loop serves the new address too; only a stopped one is started again.
  if (running_.load()) return true;
  if (thread_.joinable()) thread_.join();  // ended by itself
  // A stop left from an earlier RequestStop is cleared; otherwise the new loop would exit on its
  // first check.
  stopFlag_.store(false);
  // Set before the start so Running() is true as soon as the thread may run; it is reset below
  // when the start fails.
  running_.store(true);
  if (!StartNamedThread("p2p-accept", [this] { AcceptLoop(); }, thread_)) {
    running_.store(false);
    return false;
  }
  return true;
}

void CP2PAcceptService::SendBurst(const platform::UdpEndpoint& target,
                                  const PeerRecord& requester) {
  std::string ipText;
  const std::string trash = p2p::BuildMessage(MessageType::kTrash);
  // Three trash datagrams toward the target form the burst; a failed send is logged, and the rest
  // are still sent.
  for (int i = 0; i < 3; ++i) {
    if (socket_.SendTo(trash, target)) {
      LogEvent("[INFO]: Send [P2P_TRASH] to '%s:%d' ok!", p2p::IpText(target, ipText),
               target.port);
    } else {
      LogEvent("[ERROR]: Send [P2P_TRASH] packet failed!");
    }
  }
  // A peer on the same public IP is reached locally, so the server gets no FIN_HOLE.
  if (samePublicIp_) {
    LogEvent("[INFO]: %s is a local peer!", requester.PublicAddress().c_str());
    return;
  }
  // Sent on every burst, a repeated one too: a requester that retries waits for it.
  if (!socket_.SendTo(p2p::BuildMessage(MessageType::kFinHole, {requester.PublicAddress()}),
                      context_.server)) {
    LogEvent("[ERROR]: Send [FIN_HOLE] packet failed!Error code:%d", platform::LastSocketError());
  }
}

bool CP2PAcceptService::MayAnswer(const platform::UdpEndpoint& from, bool connecting) {
  std::lock_guard<std::mutex> guard(introducedMutex_);
  // An introduced endpoint is answered whatever it sends.
  if (std::find(introduced_.begin(), introduced_.end(), from) != introduced_.end()) return true;
  // A connect from another port of the introduced machine (a router that changed the
  // port) makes that address the peer's; nobody else is ever answered.
  if (!connecting || !IsPeerIp(from.ip)) return false;
  // A newly admitted port follows the same oldest-out rule as Introduce, and the version bump
  // voids the thread's cache.
  if (introduced_.size() >= kMaxIntroduced) introduced_.erase(introduced_.begin());
  introduced_.push_back(from);
  introducedVersion_.fetch_add(1);
  return true;
}

bool CP2PAcceptService::MayAnswerKnown(const platform::UdpEndpoint& from) {
  const uint32_t version = introducedVersion_.load();
  // The cache hits only while both the sender and the allow-list version are unchanged; e.g. 500
  // reads from one endpoint take the lock once.
  if (from == lastAllowed_ && version == lastAllowedVersion_) return true;
  // With connecting false, a read can never admit a new port.
  if (!MayAnswer(from, false)) return false;
  lastAllowed_ = from;
  lastAllowedVersion_ = version;
  // The dotted address is formatted once per new sender and reused in AnswerRead's log lines.
  lastAllowedIp_ = platform::FormatIpv4(from.ip);
  return true;
}

void CP2PAcceptService::AcceptLoop() {
  const uint32_t self = platform::CurrentThreadId();
  // Kept for the answer paths' log lines, which run on this thread.
  threadId_ = self;
  LogEvent("[EVENT]: Accept service(0x%x) is running for '%s-%s'.", self,
           peer_.PublicAddress().c_str(),
           p2p::FormatAddress(peer_.localIp, peer_.localPort).c_str());
  try {
    // Requests are short; a longer datagram (nobody sends one) is cut and refused.
    platform::UdpBatch requests(kReceiveBatch, 2048);
    platform::UdpBatch answers(kSendBatch, p2p::kMaxDatagram);
    // lastActive_ is refreshed by Introduce and by every batch with an answered datagram; dropped
    // datagrams do not keep the loop alive.
    while (!stopFlag_.load() &&
           platform::TickCount64() - lastActive_.load() < context_.acceptIdleMs) {
      // A wait that times out goes back to the loop test, so stop and idle are checked at least
      // once per kSocketTimeoutMs.
      if (!socket_.WaitReadable(kSocketTimeoutMs)) continue;
      const int received = socket_.ReceiveMany(requests);
      if (received < 0) {
        LogTrace("[INFO]: Recv error in accept service ,Error code:%d.",
                 platform::LastSocketError());
        // The pause keeps a lasting socket error from spinning the thread.
        platform::SleepMs(100);
        continue;
      }
      bool answered = false;
      for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
        const platform::UdpEndpoint from = requests.Peer(i);
        const std::string_view datagram(requests.Data(i), requests.Length(i));
        p2p::ReadFileRequestView read;
        // Reads are most of the traffic: they are answered without a parsed copy.
        if (p2p::ParseReadFileView(datagram, read)) {
          if (!MayAnswerKnown(from)) continue;  // also sets lastAllowedIp_
          answered = true;
          AnswerRead(read, from, answers);
          continue;
        }
        // A datagram that is not a well-formed read is parsed in full, and a connect may admit a
        // new port of a peer IP.
        const CP2PMessage message = CP2PMessage::Parse(datagram.data(), datagram.size());
        if (!MayAnswer(from, message.Type() == MessageType::kConnect)) continue;
        answered = true;
        // A read that reaches this point failed the view parse, so its parameters are missing.
        if (message.Type() == MessageType::kReadFile) {
          LogEvent("[ERROR]: [READ_FILE]-packet miss param.");
          continue;
        }
        Answer(message, from);
      }
      // The answers staged for this batch go out together, after every datagram in it was handled.
      SendAnswers(answers);
      if (answered) lastActive_.store(platform::TickCount64());
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Accept service(0x%x) failed:%s", self, e.what());
  }
  LogEvent("[EVENT]: Accept service(0x%x) will exit due to timeout or as request!", self);
  LogEvent("[EVENT]: Accept service(0x%x) for '%s' exit!", self, peer_.PublicAddress().c_str());
  // Cleared on every exit, exceptions included, so the next Introduce starts a new thread.
  running_.store(false);
}

void CP2PAcceptService::Answer(const CP2PMessage& message, const platform::UdpEndpoint& from) {
  std::string ipText;
  const char* ip = p2p::IpText(from, ipText);
  // Only connects, speed tests and finished-block queries are answered here; other types are
  // ignored.
  switch (message.Type()) {
    case MessageType::kConnect:
      if (socket_.SendTo(p2p::BuildMessage(MessageType::kConnectRe), from)) {
        LogEvent("[INFO]: Send [P2P_CONNECT_RES] packet to '%s:%d' ok!", ip, from.port);
      } else {
        LogEvent("[ERROR]: Send [P2P_CONNECT_RES] packet to '%s:%d' failed!Error code:%d", ip,
                 from.port, platform::LastSocketError());
      }
      return;
    case MessageType::kTestSpeed: {
      int64_t size = 0;
      if (!p2p::ParseTestSpeed(message, size)) {
        LogEvent("[ERROR]: [TEST_SPEED]-packet miss param.");
        return;
      }
      if (socket_.SendTo(p2p::BuildTestSpeedRes(size), from)) {
        // One line per answer of a speed test: at the level of the other per-datagram
        // lines, so a test over a short round trip does not write thousands.
        LogTrace("[INFO]: Send [TEST_SPEED_RES] packet to '%s:%d' ok!", ip, from.port);
      } else {
        LogEvent("[ERROR]: Send [TEST_SPEED_RES] packet to remote failed!Error code:%d",
                 platform::LastSocketError());
      }
      return;
    }
    case MessageType::kQueryFinblk:
      AnswerFinishedBlocks(message, from);
      return;
    default:
      return;
  }
}

void CP2PAcceptService::AnswerRead(const p2p::ReadFileRequestView& request,
                                   const platform::UdpEndpoint& from,
                                   platform::UdpBatch& answers) {
  // A batch with no free slot is sent first so that this answer gets one.
  if (answers.StageBuffer() == nullptr) SendAnswers(answers);
  char* out = answers.StageBuffer();
  const size_t room = answers.SlotSize();
  const size_t header = p2p::WriteReadFileResHeader(out, room, request.fileKey, request.offset);
  // The data is capped by the request, the per-answer limit and the slot's room after the header;
  // e.g. a 2048-byte slot with a 40-byte header carries at most 2008 bytes.
  const int64_t length =
      std::min({request.length, p2p::kMaxAnswerBytes, static_cast<int64_t>(room - header)});
  SharedRead read;
  // With no header written or no room for data, nothing is read, and the refusal is sent.
  if (header > 0 && length > 0) {
    // The reader stays open across reads of one file key, so a stream of reads for one file opens
    // it once.
    if (!reader_ || readerKey_ != request.fileKey) {
      readerKey_.assign(request.fileKey);
      reader_ = context_.sharedFiles->OpenReader(readerKey_);
    }
    read = reader_->Read(request.offset, out + header, length);
    // Whatever changed (a block verified meanwhile, a file completed), the next read
    // opens the file anew.
    if (!read.Ok()) reader_.reset();
  }
  size_t size = 0;
  if (read.Ok() && read.count > 0) {
    size = header + static_cast<size_t>(read.count);
    LogTrace("[INFO]: Accept service(0x%x) read %d bytes for '%s:%d'.",
             threadId_, static_cast<int>(read.count), lastAllowedIp_.c_str(),
             from.port);
  } else {
    // The protocol has one refusal for every kind of failure, the end of the file too.
    std::string ipText;
    LogEvent("[ERROR]: Accept service(0x%x) read bytes for '%s:%d' failed!\nFile name: '%s'",
             threadId_, p2p::IpText(from, ipText), from.port,
             std::string(request.fileKey).c_str());
    const std::string refusal = p2p::BuildReadFileResFailed();
    std::memcpy(out, refusal.data(), refusal.size());
    size = refusal.size();
  }
  // Every answer, a refusal too, is taken from the shared upload cap before it is committed, with
  // the stop flag passed along.
  p2p::UploadCap().Take(static_cast<int64_t>(size), &stopFlag_);
  // Commit stages the answer's size and destination in the slot; the batch is sent later by
  // SendAnswers.
  answers.Commit(size, from);
}

void CP2PAcceptService::SendAnswers(platform::UdpBatch& answers) {
  // An empty batch makes no system call.
  if (answers.Size() == 0) return;
  if (!socket_.SendMany(answers)) {
    LogEvent("[ERROR]: Send [READ_FILE_RES] packet failed!Error code:%d",
             platform::LastSocketError());
  }
}

void CP2PAcceptService::AnswerFinishedBlocks(const CP2PMessage& message,
                                             const platform::UdpEndpoint& from) {
  std::string ipText;
  const char* ip = p2p::IpText(from, ipText);
  std::string key;
  if (!p2p::ParseQueryFinblk(message, key)) {
    LogEvent("[ERROR]: [QUERY_FINBLK]-packet miss param.");
    return;
  }
  bool full = false;
  std::vector<BlockId> ids;
  std::string answer;
  // An unknown file gets a negative answer with no blocks rather than no answer.
  if (!context_.sharedFiles->VerifiedBlocks(key, full, ids)) {
    LogEvent("[ERROR]: Can not find shared file('%s').", key.c_str());
    answer = p2p::BuildQueryFinblkRes(false, {});
  } else {
    answer = p2p::BuildQueryFinblkRes(full, ids);
  }
  // An answer longer than one datagram is cut at its last space within the limit, so no id is
  // split and the peer gets fewer ids.
  if (answer.size() > p2p::kMaxDatagram) answer.resize(answer.rfind(' ', p2p::kMaxDatagram));
  if (socket_.SendTo(answer, from)) {
    LogTrace("[INFO]: Send [QUERY_FINBLK_RES] to '%s:%d' ok!", ip, from.port);
  } else {
    LogEvent("[ERROR]: Send [QUERY_FINBLK_RES] packet to '%s:%d' failed!Error code:%d", ip,
             from.port, platform::LastSocketError());
  }
}
