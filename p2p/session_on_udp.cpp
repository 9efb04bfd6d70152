#include "p2p/session_on_udp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/log4c.h"
#include "p2p/exchange.h"
#include "p2p/rate_cap.h"
#include "platform/clock.h"
#include "platform/process.h"

using p2p::AnswerVerdict;
using p2p::CP2PMessage;
using p2p::MessageType;

namespace {

constexpr int kSpeedTestSize = 1024;
// Datagrams moved by one system call.
constexpr size_t kBatch = 64;
// Answers to dropped requests are looked for during this many time-outs: an answer
// held up behind a busy receiver may come after one.
constexpr uint64_t kStaleTimeouts = 2;

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

CP2PSessionOnUDP::CP2PSessionOnUDP(const P2PSessionContext& context, const PeerRecord& peer)
    : context_(context), peer_(peer), peerText_(peer.PublicAddress()) {
  samePublicIp_ = !peer.publicIp.empty() && peer.publicIp == context.publicIp;
  for (const std::string* ip : {&peer.publicIp, &peer.localIp}) {
    platform::Ipv4Address address = 0;
    if (!ip->empty() && platform::ParseIpv4(*ip, address)) peerIps_.push_back(address);
  }
}

bool CP2PSessionOnUDP::OpenSocket(uint16_t port) {
  // A port of its own is bound by the caller.
  return socket_.OpenTimed(kSocketTimeoutMs, port == 0 ? context_.bindAddress : 0);
}

bool CP2PSessionOnUDP::IsPeerIp(platform::Ipv4Address ip) const {
  return std::find(peerIps_.begin(), peerIps_.end(), ip) != peerIps_.end();
}

bool CP2PSessionOnUDP::Bind() {
  if (boundPort_ != 0) return true;
  if (!OpenSocket(0)) return false;
  // The server sees the port first, so that the router has a mapping for it.
  if (!socket_.SendTo(std::string(p2p::kDummyName), context_.server)) {
    LogEvent("[ERROR]: Send [MSG_DUMMY] packet to server failed!Error code:%d",
             platform::LastSocketError());
    return false;
  }
  platform::UdpEndpoint bound;
  if (!socket_.LocalEndpoint(bound)) {
    LogEvent("[ERROR]: Get socket name failed!Error code:%d.", platform::LastSocketError());
    return false;
  }
  socket_.Close();
  // Offsets 0, 1, 3, 6, 10, ... when the port was taken meanwhile.
  uint32_t port = bound.port;
  for (int attempt = 0; attempt < kBindTries && port <= 65535; ++attempt) {
    port += static_cast<uint32_t>(attempt);
    if (port > 65535 || !OpenSocket(static_cast<uint16_t>(port))) break;
    if (socket_.Bind(context_.bindAddress, static_cast<uint16_t>(port))) {
      boundPort_ = static_cast<uint16_t>(port);
      LogTrace("[Info]: Bind addr for p2p socket to %d ok!", boundPort_);
      return true;
    }
    socket_.Close();
  }
  LogTrace("[Info]: Bind addr for p2p socket failed!");
  return false;
}

bool CP2PSessionOnUDP::MakeHole() {
  const std::string target = peer_.PublicAddress();
  LogEvent("[INFO]: Prepare to invite '%s' to make hole.", target.c_str());
  const std::string request =
      p2p::BuildMakeHole(p2p::FormatAddress(context_.localIp, boundPort_), target);
  std::string ipText;
  int trash = 0;  // bursts heard in this try
  p2p::ExchangePlan plan;
  plan.stop = stop_;
  plan.tries = kTries;
  plan.waitMs = 2 * kSocketTimeoutMs;
  plan.receiveErrorFormat = "[ERROR]: Recv [FIN_HOLE] packet error!Error code:%d";
  plan.send = [&] {
    if (!socket_.SendTo(request, context_.server)) {
      LogEvent("[ERROR]: Send [MAKE_HOLE] packet to server failed!Error code:%d",
               platform::LastSocketError());
      return false;
    }
    LogTrace("[INFO]: Send [MAKE_HOLE] packet to server ok.");
    LogTrace("[INFO]: Waiting for [FIN_HOLE] command from server ...");
    trash = 0;
    return true;
  };
  const bool ok = p2p::Exchange(socket_, plan, [&](const CP2PMessage& message,
                                                   const platform::UdpEndpoint& sender) {
    if (message.Type() == MessageType::kFinHole && sender == context_.server) {
      std::string ip;
      uint16_t port = 0;
      if (!p2p::ParseFinHole(message, ip, port)) {
        LogEvent("[EXCEPTION]: [FIN_HOLE] packet miss param!\n%s", message.Printable().c_str());
        return AnswerVerdict::kEndTry;
      }
      // The hole is the accept service's own socket, as the server saw it; only an
      // address of the peer we asked for is taken.
      const platform::UdpEndpoint hole = p2p::EndpointOf(ip, port);
      if (!IsPeerIp(hole.ip)) return AnswerVerdict::kIgnore;
      target_ = hole;
      LogEvent("[INFO]: Recv [FIN_HOLE] packet ok,remote hole address is '%s:%d'.", ip.c_str(),
               port);
      return AnswerVerdict::kAccept;
    }
    // A peer behind our own router bursts from its local address, which the server
    // does not know: then a sender from the local network is taken too.
    if (message.Type() == MessageType::kTrash &&
        (IsPeerIp(sender.ip) || (samePublicIp_ && p2p::IsLocalNetwork(sender.ip)))) {
      LogEvent("[INFO]: Recv [P2P_TRASH] packet ok,remote hole address is'%s:%d'.",
               p2p::IpText(sender, ipText), sender.port);
      if (++trash < 3) return AnswerVerdict::kIgnore;
      target_ = sender;
      return AnswerVerdict::kAccept;
    }
    if (message.Type() == MessageType::kTrash || message.Type() == MessageType::kFinHole) {
      return AnswerVerdict::kIgnore;  // from someone else: not ours to follow
    }
    return AnswerVerdict::kEndTry;
  });
  if (ok) {
    LogTrace("[INFO]: Request make hole to '%s' ok.", target.c_str());
    return true;
  }
  LogEvent("[ERROR]: Request make hole to '%s' failed!", target.c_str());
  return false;
}

bool CP2PSessionOnUDP::Connect() {
  const std::string target = peer_.PublicAddress();
  if (!target_.IsSet()) {
    LogEvent("[ERROR]: Connect to '%s' by P2P failed!", target.c_str());
    return false;
  }
  std::string ipText;
  const std::string request = p2p::BuildMessage(MessageType::kConnect);
  p2p::ExchangePlan plan;
  plan.stop = stop_;
  plan.tries = kTries;
  plan.waitMs = 2 * kSocketTimeoutMs;
  plan.receiveErrorFormat = "[ERROR]: Recv [P2P_CONNECT_RES] packet error!Error code:%d";
  plan.send = [&] {
    if (!socket_.SendTo(request, target_)) {
      LogEvent("[ERROR]: Send [P2P_CONNECT] packet failed!Error code:%d",
               platform::LastSocketError());
      return false;
    }
    LogEvent("[INFO]: Send [P2P_CONNECT] packet to '%s:%d' ok.", p2p::IpText(target_, ipText),
             target_.port);
    return true;
  };
  const bool ok = p2p::Exchange(socket_, plan, [&](const CP2PMessage& message,
                                                   const platform::UdpEndpoint& sender) {
    if (message.Type() != MessageType::kConnectRe) return AnswerVerdict::kIgnore;
    if (!(sender == target_)) {
      // Another port of the peer's own machine answered: the session follows it.
      // Anyone else's answer is dropped.
      if (!IsPeerIp(sender.ip) && sender.ip != target_.ip) return AnswerVerdict::kIgnore;
      LogException("[EXCEPTION]: [P2P_CONNECT_RES] comes from an unexpected peer '%s:%d'!\n",
                   p2p::IpText(sender, ipText), sender.port);
      target_ = sender;
    }
    LogEvent("[INFO]: Recv [P2P_CONNECT_RES] packet from '%s:%d'ok.", p2p::IpText(sender, ipText),
             sender.port);
    LogEvent("[INFO]: Connect to '%s' by P2P ok!", target.c_str());
    return AnswerVerdict::kAccept;
  });
  if (!ok) LogEvent("[ERROR]: Connect to '%s' by P2P failed!", target.c_str());
  return ok;
}

bool CP2PSessionOnUDP::Attach(const platform::UdpEndpoint& target) {
  if (!socket_.IsOpen() && !OpenSocket(0)) return false;
  target_ = target;
  return true;
}

NetRead CP2PSessionOnUDP::Read(const std::string& fileKey, char* buffer, int room, int64_t offset,
                               int count, bool keepReading) {
  const int64_t length = std::min(room, count);
  if (length <= 0 || offset < 0 || !target_.IsSet()) return NetRead::Failed();
  if (!window_) {
    window_ = std::make_unique<p2p::CReadWindow>(ReadUnit(), kMaxWindowBytes);
    // Answers carry a header before the unit's bytes.
    const size_t answerRoom = static_cast<size_t>(ReadUnit()) + 256;
    receiveBatch_ = std::make_unique<platform::UdpBatch>(kBatch, answerRoom);
    sendBatch_ = std::make_unique<platform::UdpBatch>(kBatch, 256);
    readKey_.clear();
  }
  // A read that goes on where the last one stopped keeps the run, with whatever was
  // asked for early; anything else starts a new one.
  if (!keepReading || fileKey != readKey_ || offset != window_->NextDeliver()) {
    // Requests of the run left behind may still bring answers: bytes are told apart
    // by their offset, a refusal or an end is not, and must not fail this read.
    if (window_->DropFrom(window_->NextDeliver()) > 0) {
      staleAnswersUntilUs_ = NowUs() + kStaleTimeouts * roundTrip_.TimeoutUs();
    }
    readKey_ = fileKey;
    window_->Restart(offset);
    endSeen_ = false;
    refused_ = false;
    // A hint given before this read is for it; an older one was for the run left.
    if (!aheadFresh_) aheadEnd_ = 0;
  }
  aheadFresh_ = false;
  readEnd_ = offset + count;
  window_->SetLimit(std::max(readEnd_, aheadEnd_));
  lastAnswerUs_ = NowUs();
  // The caller's room is filled before the read returns (as a stream read that waits
  // for all it asked), unless the peer had no more to give.
  int64_t got = 0;
  auto handOut = [&] {
    totalReadBytes_.fetch_add(got);
    LogTrace("[EVENT]: Thread(0x%x) read %d bytes from '%s'!", platform::CurrentThreadId(),
             static_cast<int>(got), peerText_.c_str());
    return NetRead::Data(static_cast<int>(got));
  };
  while (stop_ == nullptr || !stop_->load()) {
    bool runEnded = false;
    got += window_->Deliver(buffer + got, length - got, runEnded);
    if (got > 0 && (got == length || runEnded)) return handOut();
    if (endSeen_ || refused_) {
      if (got > 0) return handOut();  // the next read reports it
      readKey_.clear();               // and a read after this one starts afresh
      if (endSeen_) return NetRead::EndOfData();
      LogException("[EXCEPTION]: Remote peer read file failed!");
      return NetRead::Failed();
    }
    if (!Pump(fileKey)) break;
  }
  if (got > 0) return handOut();
  readKey_.clear();
  return NetRead::Failed();
}

void CP2PSessionOnUDP::AllowReadAhead(int64_t end) {
  aheadEnd_ = std::max<int64_t>(end, 0);
  aheadFresh_ = true;
}

bool CP2PSessionOnUDP::EndsReadAheadOnly(uint64_t nowUs) {
  // The answer carries no offset. While requests past the read are out it is taken
  // for theirs: they are dropped, and so is every refusal or end for a while after
  // (the answers to them still on their way, duplicates too). A refusal within the
  // read comes again when its request is resent, and fails the read then.
  if (nowUs < staleAnswersUntilUs_) return true;
  if (window_->DropFrom(readEnd_) == 0) return false;
  aheadEnd_ = 0;
  staleAnswersUntilUs_ = nowUs + kStaleTimeouts * roundTrip_.TimeoutUs();
  return true;
}

bool CP2PSessionOnUDP::Pump(const std::string& fileKey) {
  uint64_t now = NowUs();
  int64_t offset = 0;
  int64_t length = 0;
  bool exhausted = false;
  bool lost = false;
  int sends = 0;
  // Answers of one window come in order but for a loss (or a rare reordering): a
  // request passed by answers to later ones is sent again without waiting for the
  // time-out.
  const uint64_t gap = std::max<uint64_t>(roundTrip_.SmoothedUs() / 2, 1000);
  while (window_->NextExpired(now, roundTrip_.TimeoutUs(), gap, offset, length, exhausted,
                              sends)) {
    if (exhausted) {
      LogTrace("[INFO]: Recv [READ_FILE_RES] packet failed!Error code:%d",
               platform::LastSocketError());
      return false;
    }
    if (!lost) {
      lost = true;
      congestion_.OnLoss(now, roundTrip_.SmoothedUs());
    }
    // Only a request that was lost again says the peer may be gone: the time-out
    // doubles then (a lost request among answered ones is just a loss).
    if (sends > 1) roundTrip_.BackOff();
    if (!SendRequest(fileKey, offset, length)) return false;
  }
  while (window_->InFlight() < congestion_.Window() &&
         window_->NextRequest(now, offset, length)) {
    p2p::DownloadCap().Take(length, stop_);
    if (!SendRequest(fileKey, offset, length)) return false;
  }
  if (!FlushRequests()) return false;
  if (now - lastAnswerUs_ >= std::max(kSilenceUs, 2 * roundTrip_.TimeoutUs())) {
    LogTrace("[INFO]: Recv [READ_FILE_RES] packet failed!Error code:%d",
             platform::LastSocketError());
    return false;
  }
  // Wait for an answer, or for the first request to expire, or to look at the stop
  // flag again.
  const uint64_t deadline = window_->NextDeadline(roundTrip_.TimeoutUs());
  const uint64_t waitUs = deadline > now ? std::min<uint64_t>(deadline - now, 100000) : 0;
  if (waitUs > 0 && !socket_.WaitReadable(static_cast<int>((waitUs + 999) / 1000))) return true;
  TakeAnswers(fileKey);
  return true;
}

bool CP2PSessionOnUDP::SendRequest(const std::string& fileKey, int64_t offset, int64_t length) {
  char* slot = sendBatch_->StageBuffer();
  if (slot == nullptr) {
    if (!FlushRequests()) return false;
    slot = sendBatch_->StageBuffer();
  }
  const size_t size = p2p::WriteReadFile(slot, sendBatch_->SlotSize(), fileKey, offset, length);
  if (size == 0) return false;
  sendBatch_->Commit(size, target_);
  LogTrace("[INFO]: Send [READ_FILE] packet ok.");
  return true;
}

bool CP2PSessionOnUDP::FlushRequests() {
  if (sendBatch_->Size() == 0 || socket_.SendMany(*sendBatch_)) return true;
  LogEvent("[ERROR]: Send [READ_FILE] packet failed!Error code:%d.", platform::LastSocketError());
  return false;
}

void CP2PSessionOnUDP::TakeAnswers(const std::string& fileKey) {
  const int received = socket_.ReceiveMany(*receiveBatch_);
  if (received <= 0) return;
  const uint64_t now = NowUs();
  for (int i = 0; i < received; ++i) {
    // Only the peer being read speaks here; anyone else is dropped unseen.
    if (!(receiveBatch_->Peer(static_cast<size_t>(i)) == target_)) continue;
    const std::string_view datagram(receiveBatch_->Data(static_cast<size_t>(i)),
                                    receiveBatch_->Length(static_cast<size_t>(i)));
    p2p::ReadFileAnswerView answer;
    if (!p2p::ParseReadFileResView(datagram, answer)) {
      // Not an answer to a read (a late connect answer, a speed test): not ours.
      if (datagram.starts_with(p2p::MessageName(MessageType::kReadFileRes)) &&
          !EndsReadAheadOnly(now)) {
        LogException("[EXCEPTION]: Remote peer read file failed!");
        refused_ = true;
      }
      continue;
    }
    if (answer.status != p2p::ReadFileAnswer::Status::kOk) {
      if (EndsReadAheadOnly(now)) continue;
      if (answer.status == p2p::ReadFileAnswer::Status::kEnd) {
        endSeen_ = true;
      } else {
        refused_ = true;
      }
      continue;
    }
    if (answer.fileKey != fileKey) {
      // Bytes of another file: a late answer to an earlier read of this session.
      LogException("[EXCEPTION]: Recved unexpected file data!");
      continue;
    }
    uint64_t roundTrip = 0;
    if (window_->OnAnswer(answer.offset, answer.data, now, roundTrip) ==
        p2p::CReadWindow::Fit::kDropped) {
      // A late answer to a request sent again, or a duplicate: already have it.
      LogTrace("[EXCEPTION]: Recved unexpected file block data!");
      continue;
    }
    LogTrace("[INFO]: Recv [READ_FILE_RES] packet ok!");
    lastAnswerUs_ = now;
    if (roundTrip > 0) {
      roundTrip_.AddSample(roundTrip);
      congestion_.OnAnswer(roundTrip, now);
    }
  }
}

bool CP2PSessionOnUDP::QueryFinishedBlocks(const std::string& fileKey, bool& full,
                                           std::vector<BlockId>& ids) {
  if (!target_.IsSet()) return false;
  const std::string request = p2p::BuildMessage(MessageType::kQueryFinblk, {fileKey});
  // One request, answered within the time of all tries: the answer may be long.
  p2p::ExchangePlan plan;
  plan.stop = stop_;
  plan.tries = 1;
  plan.waitMs = kTries * kSocketTimeoutMs;
  plan.onlyFrom = &target_;
  plan.send = [&] {
    if (socket_.SendTo(request, target_)) return true;
    LogEvent("[ERROR]: Send [QUERY_FINBLK] packet failed!Error code:%d",
             platform::LastSocketError());
    return false;
  };
  plan.tryFailed = [] {
    LogEvent("[ERROR]: Recv [QUERY_FINBLK_RES] packet failed!Error code:%d",
             platform::LastSocketError());
  };
  return p2p::Exchange(socket_, plan, [&](const CP2PMessage& message,
                                          const platform::UdpEndpoint&) {
    if (message.Type() != MessageType::kQueryFinblkRes) return AnswerVerdict::kIgnore;
    if (p2p::ParseQueryFinblkRes(message, full, ids)) return AnswerVerdict::kAccept;
    LogEvent("[ERROR]: Recv [QUERY_FINBLK_RES] packet failed!Error code:%d", 0);
    return AnswerVerdict::kGiveUp;
  });
}

int CP2PSessionOnUDP::TestSpeed() {
  if (!target_.IsSet()) return 0;
  const std::string request = p2p::BuildTestSpeed(kSpeedTestSize);
  std::vector<char> receive(p2p::kMaxDatagram);
  int64_t total = 0;
  int answers = 0;
  const uint64_t start = platform::TickCount64();
  const uint64_t end = start + kSpeedTestMs;
  // Every request goes out at once, as reads do: over a long line the answers then
  // come within one round trip, and the test measures more than the round trip.
  // A peer answers each request on its own, so one that answers one at a time is
  // tested the same.
  int sent = 0;
  for (int i = 0; i < kSpeedTestAnswers; ++i) {
    if (socket_.SendTo(request, target_)) {
      ++sent;
    } else {
      LogEvent("[ERROR]: Send [TEST_SPEED] packet failed!Error code:%d",
               platform::LastSocketError());
    }
  }
  while (answers < sent && platform::TickCount64() < end) {
    CP2PMessage message;
    if (!socket_.ReceiveFromPeer(target_, end, receive, message)) {
      LogEvent("[ERROR]: Recv [TEST_SPEED_RES] packet failed!Error code:%d",
               platform::LastSocketError());
      break;
    }
    if (message.Type() == MessageType::kTestSpeedRes) {
      total += static_cast<int64_t>(message.Text().size());
      ++answers;
    }
  }
  const uint64_t elapsedMs = std::max<uint64_t>(platform::TickCount64() - start, 1);
  return static_cast<int>(std::min<int64_t>(total * 1000 / static_cast<int64_t>(elapsedMs),
                                            std::numeric_limits<int>::max()));
}
