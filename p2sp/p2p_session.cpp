/*
 * Carries one UDP conversation with another client. On the requester side, Bind opens a socket on
 * a port the server has already seen; MakeHole asks the server to introduce us and learns the
 * peer's hole address; Connect confirms that address; and Read, QueryFinishedBlocks and TestSpeed
 * then trade request and answer datagrams with it. On the accept side, Introduce records each
 * address the server names, sends a burst of trash datagrams to open our router toward it, and
 * starts AcceptLoop, which answers listed addresses until the configured idle time passes. Every
 * wait goes through ReceiveAny or ReceiveFromPeer, which cap it with a tick deadline on top of the
 * socket's own time-out. The accept thread, Introduce and the destructor share stopFlag_, running_
 * and lastActive_, while introduced_ is guarded by introducedMutex_.
 */
#include "p2sp/p2p_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/log4c.h"
#include "p2sp/p2p_client.h"
#include "platform/clock.h"
#include "platform/process.h"

using p2p::CP2PMessage;
using p2p::MessageType;

namespace {

// Size asked for in each TEST_SPEED request; the speed counts the text size of each answer that
// comes back.
constexpr int kSpeedTestSize = 1024;

// Only a parsed address gets the port: an empty or malformed ip leaves the endpoint
// default-constructed, and callers reject it through IsSet or IsPeerIp.
platform::UdpEndpoint EndpointOf(const std::string& ip, uint16_t port) {
  platform::UdpEndpoint endpoint;
  if (!ip.empty() && platform::ParseIpv4(ip, endpoint.ip)) endpoint.port = port;
  return endpoint;
}

// The text lives in the caller's holder, so the returned pointer stays valid only until that
// holder is written again.
const char* Ip(const platform::UdpEndpoint& endpoint, std::string& holder) {
  holder = platform::FormatIpv4(endpoint.ip);
  return holder.c_str();
}

// Loopback, private and link-local ranges: where a machine behind our own router
// speaks from.
bool IsLocalNetwork(platform::Ipv4Address ip) {
  const std::string text = platform::FormatIpv4(ip);
  unsigned a = 0;
  unsigned b = 0;
  if (std::sscanf(text.c_str(), "%u.%u", &a, &b) != 2) return false;
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

}  // namespace

// The steps run in order: open, set the receive time-out, then bind. Any failure closes the socket
// before returning false. A bindIp of 0 leaves the socket unbound here.
bool p2p::OpenTimedSocket(platform::UdpSocket& socket, int timeoutMs,
                          platform::Ipv4Address bindIp) {
  if (!socket.Open()) {
    LogEvent("[ERROR]: Create socket failed!Error code is:%d.", platform::LastSocketError());
    return false;
  }
  if (!socket.SetReceiveTimeout(timeoutMs)) {
    LogEvent("[ERROR]: Set recv timeout failed!Error code is:%d.", platform::LastSocketError());
    socket.Close();
    return false;
  }
  // Port 0 lets the system choose the port.
  if (bindIp != 0 && !socket.Bind(bindIp, 0)) {
    LogEvent("[ERROR]: Create socket failed!Error code is:%d.", platform::LastSocketError());
    socket.Close();
    return false;
  }
  return true;
}

// samePublicIp_ marks a peer behind the same router as this client. peerIps_ gets the public
// address, then the local one, keeping only those that parse.
CP2PSessionOnUDP::CP2PSessionOnUDP(CP2PClient& client, const PeerRecord& peer, bool acceptMode)
    : client_(client), acceptMode_(acceptMode), peer_(peer), server_(client.ServerEndpoint()) {
  samePublicIp_ = !peer.publicIp.empty() && peer.publicIp == client.PublicIp();
  for (const std::string* ip : {&peer.publicIp, &peer.localIp}) {
    platform::Ipv4Address address = 0;
    if (!ip->empty() && platform::ParseIpv4(*ip, address)) peerIps_.push_back(address);
  }
}

CP2PSessionOnUDP::~CP2PSessionOnUDP() {
  stopFlag_.store(true);
  // The thread looks at the flag after every receive, which times out after
  // kSocketTimeoutMs: the join is bounded by that, well inside kJoinLimitMs. The
  // socket is closed after the join, never under a receive.
  if (acceptThread_.joinable()) acceptThread_.join();
  socket_.Close();
}

bool CP2PSessionOnUDP::OpenSocket(uint16_t port) {
  // A port of its own is bound by the caller.
  return p2p::OpenTimedSocket(socket_, kSocketTimeoutMs, port == 0 ? client_.BindAddress() : 0);
}

bool CP2PSessionOnUDP::IsPeerIp(platform::Ipv4Address ip) const {
  return std::find(peerIps_.begin(), peerIps_.end(), ip) != peerIps_.end();
}

// The deadline is checked only before a receive, so one call can run past it by up to the socket
// time-out. Whatever arrives is parsed, and callers then filter by message type.
bool CP2PSessionOnUDP::ReceiveAny(uint64_t deadlineTick, std::vector<char>& buffer,
                                  CP2PMessage& message, platform::UdpEndpoint& sender,
                                  const char* errorFormat) {
  if (platform::TickCount64() >= deadlineTick) return false;
  const long received = socket_.ReceiveFrom(buffer.data(), buffer.size(), sender);
  if (received < 0) {
    const int error = platform::LastSocketError();
    if (errorFormat != nullptr && !platform::IsReceiveTimeout(error)) LogEvent(errorFormat, error);
    return false;
  }
  message = CP2PMessage::Parse(buffer.data(), static_cast<size_t>(received));
  return true;
}

bool CP2PSessionOnUDP::ReceiveFromPeer(const platform::UdpEndpoint& from, uint64_t deadlineTick,
                                       std::vector<char>& buffer, CP2PMessage& message) {
  // Datagrams from others are dropped without ending the wait, but the wait as a
  // whole keeps its deadline, so a flood of them cannot hold the caller.
  platform::UdpEndpoint sender;
  while (ReceiveAny(deadlineTick, buffer, message, sender, nullptr)) {
    // An unset `from` accepts any sender.
    if (!from.IsSet() || sender == from) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Requester side

bool CP2PSessionOnUDP::Bind() {
  // After the first success, later calls reuse the bound port.
  if (boundPort_ != 0) return true;
  if (!OpenSocket(0)) return false;
  // The server sees the port first, so that the router has a mapping for it.
  if (!socket_.SendTo(std::string(p2p::kDummyName), server_)) {
    LogEvent("[ERROR]: Send [MSG_DUMMY] packet to server failed!Error code:%d",
             platform::LastSocketError());
    return false;
  }
  platform::UdpEndpoint bound;
  if (!socket_.LocalEndpoint(bound)) {
    LogEvent("[ERROR]: Get socket name failed!Error code:%d.", platform::LastSocketError());
    return false;
  }
  // The probe socket is closed so the same port number can be reopened below and bound explicitly
  // to the client's bind address.
  socket_.Close();
  // Offsets 0, 1, 3, 6, 10, ... when the port was taken meanwhile.
  uint32_t port = bound.port;
  // Stops after kBindTries attempts or once the port passes 65535. Starting from 65530, for
  // example, the tries are 65530, 65531 and 65533, then 65536 ends the loop.
  for (int attempt = 0; attempt < kBindTries && port <= 65535; ++attempt) {
    port += static_cast<uint32_t>(attempt);
    // OpenSocket with a non-zero port skips binding, so the Bind call below is the only bind.
    if (port > 65535 || !OpenSocket(static_cast<uint16_t>(port))) break;
    if (socket_.Bind(client_.BindAddress(), static_cast<uint16_t>(port))) {
      boundPort_ = static_cast<uint16_t>(port);
      LogTrace("[Info]: Bind addr for p2p socket to %d ok!", boundPort_);
      return true;
    }
    socket_.Close();
  }
  LogTrace("[Info]: Bind addr for p2p socket failed!");
  return false;
}

// Sends MAKE_HOLE to the server up to kTries times, or until stopFlag_ is set. Each attempt waits
// 2 * kSocketTimeoutMs for either the server's FIN_HOLE or three trash datagrams from the peer;
// either one sets target_.
bool CP2PSessionOnUDP::MakeHole() {
  const std::string target = peer_.PublicAddress();
  LogEvent("[INFO]: Prepare to invite '%s' to make hole.", target.c_str());
  // The request carries boundPort_, so Bind must have succeeded before this is called.
  const std::string request =
      p2p::BuildMakeHole(p2p::FormatAddress(client_.LocalIp(), boundPort_), target);
  std::vector<char> buffer(p2p::kMaxDatagram);
  std::string ipText;
  for (int attempt = 0; attempt < kTries && !stopFlag_.load(); ++attempt) {
    if (!socket_.SendTo(request, server_)) {
      LogEvent("[ERROR]: Send [MAKE_HOLE] packet to server failed!Error code:%d",
               platform::LastSocketError());
      continue;
    }
    LogTrace("[INFO]: Send [MAKE_HOLE] packet to server ok.");
    LogTrace("[INFO]: Waiting for [FIN_HOLE] command from server ...");
    // The trash count starts over with each attempt, so all three datagrams must arrive within one
    // wait.
    int trash = 0;
    const uint64_t deadline = platform::TickCount64() + 2 * kSocketTimeoutMs;
    platform::UdpEndpoint sender;
    CP2PMessage message;
    while (ReceiveAny(deadline, buffer, message, sender,
                      "[ERROR]: Recv [FIN_HOLE] packet error!Error code:%d")) {
      if (message.Type() == MessageType::kFinHole && sender == server_) {
        std::string ip;
        uint16_t port = 0;
        // A malformed FIN_HOLE ends this attempt's wait, and the next attempt resends MAKE_HOLE.
        if (!p2p::ParseFinHole(message, ip, port)) {
          LogEvent("[EXCEPTION]: [FIN_HOLE] packet miss param!\n%s", message.Printable().c_str());
          break;
        }
        // The hole is the accept service's own socket, as the server saw it; only
        // an address of the peer we asked for is taken.
        const platform::UdpEndpoint hole = EndpointOf(ip, port);
        // A FIN_HOLE naming some other machine is skipped and the wait goes on.
        if (!IsPeerIp(hole.ip)) continue;
        target_ = hole;
        LogEvent("[INFO]: Recv [FIN_HOLE] packet ok,remote hole address is '%s:%d'.", ip.c_str(),
                 port);
        LogTrace("[INFO]: Request make hole to '%s' ok.", target.c_str());
        return true;
      }
      // A peer behind our own router bursts from its local address, which the
      // server does not know: then a sender from the local network is taken too.
      if (message.Type() == MessageType::kTrash &&
          (IsPeerIp(sender.ip) || (samePublicIp_ && IsLocalNetwork(sender.ip)))) {
        LogEvent("[INFO]: Recv [P2P_TRASH] packet ok,remote hole address is'%s:%d'.",
                 Ip(sender, ipText), sender.port);
        // Three datagrams match the burst that SendBurst sends; the last sender becomes the hole
        // address.
        if (++trash >= 3) {
          target_ = sender;
          LogTrace("[INFO]: Request make hole to '%s' ok.", target.c_str());
          return true;
        }
        continue;
      }
      if (message.Type() == MessageType::kTrash || message.Type() == MessageType::kFinHole) {
        continue;  // from someone else: not ours to follow
      }
      // Any other message type cuts this attempt's wait short.
      break;
    }
  }
  LogEvent("[ERROR]: Request make hole to '%s' failed!", target.c_str());
  return false;
}

// Needs target_ from MakeHole. Each of up to kTries attempts sends P2P_CONNECT and waits 2 *
// kSocketTimeoutMs for P2P_CONNECT_RES. Success stamps lastActive_.
bool CP2PSessionOnUDP::Connect() {
  const std::string target = peer_.PublicAddress();
  if (!target_.IsSet()) {
    LogEvent("[ERROR]: Connect to '%s' by P2P failed!", target.c_str());
    return false;
  }
  std::vector<char> buffer(p2p::kMaxDatagram);
  std::string ipText;
  const std::string request = p2p::BuildMessage(MessageType::kConnect);
  for (int attempt = 0; attempt < kTries && !stopFlag_.load(); ++attempt) {
    if (!socket_.SendTo(request, target_)) {
      LogEvent("[ERROR]: Send [P2P_CONNECT] packet failed!Error code:%d",
               platform::LastSocketError());
      continue;
    }
    LogEvent("[INFO]: Send [P2P_CONNECT] packet to '%s:%d' ok.", Ip(target_, ipText), target_.port);
    const uint64_t deadline = platform::TickCount64() + 2 * kSocketTimeoutMs;
    platform::UdpEndpoint sender;
    CP2PMessage message;
    while (ReceiveAny(deadline, buffer, message, sender,
                      "[ERROR]: Recv [P2P_CONNECT_RES] packet error!Error code:%d")) {
      // Other message types are skipped while waiting.
      if (message.Type() != MessageType::kConnectRe) continue;
      if (!(sender == target_)) {
        // Another port of the peer's own machine answered: the session follows it.
        // Anyone else's answer is dropped.
        if (!IsPeerIp(sender.ip) && sender.ip != target_.ip) continue;
        LogException("[EXCEPTION]: [P2P_CONNECT_RES] comes from an unexpected peer '%s:%d'!\n",
                     Ip(sender, ipText), sender.port);
        target_ = sender;
      }
      LogEvent("[INFO]: Recv [P2P_CONNECT_RES] packet from '%s:%d'ok.", Ip(sender, ipText),
               sender.port);
      LogEvent("[INFO]: Connect to '%s' by P2P ok!", target.c_str());
      lastActive_.store(platform::TickCount64());
      return true;
    }
  }
  LogEvent("[ERROR]: Connect to '%s' by P2P failed!", target.c_str());
  return false;
}

// The length read is the smaller of room and count; room 4096 and count 1000 ask for 1000 bytes.
// Each of up to kTries attempts resends READ_FILE and waits kSocketTimeoutMs for an answer from
// target_. The last parameter is not used.
NetRead CP2PSessionOnUDP::Read(const std::string& fileKey, char* buffer, int room, int64_t offset,
                           int count, bool) {
  const int64_t length = std::min(room, count);
  if (length <= 0 || offset < 0 || !target_.IsSet()) return NetRead::Failed();
  const std::string request = p2p::BuildReadFile(fileKey, offset, length);
  std::vector<char> receive(p2p::kMaxDatagram);
  for (int attempt = 0; attempt < kTries && !stopFlag_.load(); ++attempt) {
    if (!socket_.SendTo(request, target_)) {
      LogEvent("[ERROR]: Send [READ_FILE] packet failed!Error code:%d.",
               platform::LastSocketError());
      continue;
    }
    LogTrace("[INFO]: Send [READ_FILE] packet ok.");
    const uint64_t deadline = platform::TickCount64() + kSocketTimeoutMs;
    CP2PMessage message;
    while (ReceiveFromPeer(target_, deadline, receive, message)) {
      if (message.Type() != MessageType::kReadFileRes) continue;
      p2p::ReadFileAnswer answer;
      if (!p2p::ParseReadFileRes(message, answer)) {
        LogException("[EXCEPTION]: Remote peer read file failed!");
        return NetRead::Failed();
      }
      // The peer's end status becomes EndOfData, not a failure.
      if (answer.status == p2p::ReadFileAnswer::Status::kEnd) return NetRead::EndOfData();
      if (answer.status != p2p::ReadFileAnswer::Status::kOk) {
        LogException("[EXCEPTION]: Remote peer read file failed!");
        return NetRead::Failed();
      }
      if (answer.fileKey != fileKey) {
        LogException("[EXCEPTION]: Recved unexpected file data!");
        return NetRead::Failed();
      }
      if (answer.offset != offset) {
        // Reads carry no request id: this is the late answer to an earlier try or
        // read. It is dropped and the wait goes on.
        LogException("[EXCEPTION]: Recved unexpected file block data!");
        continue;
      }
      LogTrace("[INFO]: Recv [READ_FILE_RES] packet ok!");
      // At most the asked length is copied even if the peer sent more: 1200 bytes for a 1000-byte
      // request copy 1000. An empty answer counts as a failure, not the end.
      const int64_t got = std::min<int64_t>(static_cast<int64_t>(answer.data.size()), length);
      if (got <= 0) return NetRead::Failed();
      std::memcpy(buffer, answer.data.data(), static_cast<size_t>(got));
      lastActive_.store(platform::TickCount64());
      // A process-wide counter that all sessions add to.
      totalReadBytes_.fetch_add(got);
      LogTrace("[EVENT]: Thread(0x%x) read %d bytes from '%s'!", platform::CurrentThreadId(),
               static_cast<int>(got), peer_.PublicAddress().c_str());
      return NetRead::Data(static_cast<int>(got));
    }
    // Reached when the wait ends with no matching answer; the loop then resends the request.
    LogTrace("[INFO]: Recv [READ_FILE_RES] packet failed!Error code:%d",
             platform::LastSocketError());
  }
  return NetRead::Failed();
}

// Sends once, then waits up to kTries * kSocketTimeoutMs (3000 ms) for QUERY_FINBLK_RES from
// target_. The parser fills `full` and `ids`; there is no resend.
bool CP2PSessionOnUDP::QueryFinishedBlocks(const std::string& fileKey, bool& full,
                                           std::vector<int>& ids) {
  if (!target_.IsSet()) return false;
  if (!socket_.SendTo(p2p::BuildMessage(MessageType::kQueryFinblk, {fileKey}), target_)) {
    LogEvent("[ERROR]: Send [QUERY_FINBLK] packet failed!Error code:%d",
             platform::LastSocketError());
    return false;
  }
  std::vector<char> receive(p2p::kMaxDatagram);
  const uint64_t deadline = platform::TickCount64() + kTries * kSocketTimeoutMs;
  CP2PMessage message;
  while (ReceiveFromPeer(target_, deadline, receive, message)) {
    if (message.Type() != MessageType::kQueryFinblkRes) continue;
    if (p2p::ParseQueryFinblkRes(message, full, ids)) return true;
    LogEvent("[ERROR]: Recv [QUERY_FINBLK_RES] packet failed!Error code:%d", 0);
    return false;
  }
  LogEvent("[ERROR]: Recv [QUERY_FINBLK_RES] packet failed!Error code:%d",
           platform::LastSocketError());
  return false;
}

// Keeps one TEST_SPEED request outstanding at a time for kSpeedTestMs. Each answer is awaited
// until the test's end time, and the text sizes of TEST_SPEED_RES answers are summed.
int CP2PSessionOnUDP::TestSpeed() {
  if (!target_.IsSet()) return 0;
  const std::string request = p2p::BuildTestSpeed(kSpeedTestSize);
  std::vector<char> receive(p2p::kMaxDatagram);
  int64_t total = 0;
  const uint64_t start = platform::TickCount64();
  const uint64_t end = start + kSpeedTestMs;
  while (platform::TickCount64() < end && !stopFlag_.load()) {
    if (!socket_.SendTo(request, target_)) {
      LogEvent("[ERROR]: Send [TEST_SPEED] packet failed!Error code:%d",
               platform::LastSocketError());
      continue;
    }
    CP2PMessage message;
    if (!ReceiveFromPeer(target_, end, receive, message)) {
      LogEvent("[ERROR]: Recv [TEST_SPEED_RES] packet failed!Error code:%d",
               platform::LastSocketError());
      continue;
    }
    if (message.Type() == MessageType::kTestSpeedRes)
      total += static_cast<int64_t>(message.Text().size());
  }
  // Integer bytes per second over the 3-second test: 30720 bytes give 30720 / 3 = 10240.
  return static_cast<int>(total / (kSpeedTestMs / 1000));
}

// ---------------------------------------------------------------------------------
// Accept side

bool CP2PSessionOnUDP::Introduce(const PeerRecord& requester) {
  // The requester is reached at its local address when it shares our public IP, and at its public
  // address otherwise.
  const platform::UdpEndpoint publicAddress = EndpointOf(requester.publicIp, requester.publicPort);
  const platform::UdpEndpoint localAddress = EndpointOf(requester.localIp, requester.localPort);
  const platform::UdpEndpoint target = samePublicIp_ ? localAddress : publicAddress;
  // With no usable address, nothing is recorded and no burst is sent.
  if (!target.IsSet()) return false;
  {
    std::lock_guard<std::mutex> guard(introducedMutex_);
    if (std::find(introduced_.begin(), introduced_.end(), target) == introduced_.end()) {
      // When the list is full, the oldest entry is dropped: with kMaxIntroduced at 32, a 33rd
      // address pushes out the first.
      if (introduced_.size() >= kMaxIntroduced) introduced_.erase(introduced_.begin());
      introduced_.push_back(target);
    }
    for (platform::Ipv4Address ip : {publicAddress.ip, localAddress.ip}) {
      // Learning the requester's IPs lets MayAnswer accept a connect from another port of that
      // machine.
      if (ip != 0 && !IsPeerIp(ip)) peerIps_.push_back(ip);
    }
  }
  // The socket opens on the first introduction, bound to the client's address on any port, and
  // later introductions reuse it.
  if (!socket_.IsOpen() && !OpenSocket(0)) return false;
  // Stamped before the thread starts. lastActive_ starts at 0, so without this AcceptLoop's idle
  // check would end the loop at once.
  lastActive_.store(platform::TickCount64());
  SendBurst(target, requester);
  // When the thread is already running, the new address and burst are all this call needs.
  if (running_.load()) return true;
  // A std::thread that has finished but not been joined would call std::terminate if assigned
  // over, so it is joined first.
  if (acceptThread_.joinable()) acceptThread_.join();  // ended by itself
  // Clears a stop that RequestStop may have asked of the previous thread.
  stopFlag_.store(false);
  // Set before the thread starts, so this store can never overwrite the thread's own false at
  // exit.
  running_.store(true);
  try {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    running_.store(false);
    return false;
  }
  return true;
}

// Three trash datagrams open this side's router mapping toward the requester; the requester's
// MakeHole waits to count three of them.
void CP2PSessionOnUDP::SendBurst(const platform::UdpEndpoint& target, const PeerRecord& requester) {
  std::string ipText;
  const std::string trash = p2p::BuildMessage(MessageType::kTrash);
  for (int i = 0; i < 3; ++i) {
    if (socket_.SendTo(trash, target)) {
      LogEvent("[INFO]: Send [P2P_TRASH] to '%s:%d' ok!", Ip(target, ipText), target.port);
    } else {
      LogEvent("[ERROR]: Send [P2P_TRASH] packet failed!");
    }
  }
  // A peer behind the same router gets no FIN_HOLE. Its MakeHole accepts the burst from our
  // local-network address instead.
  if (samePublicIp_) {
    LogEvent("[INFO]: %s is a local peer!", requester.PublicAddress().c_str());
    return;
  }
  // Sent on every burst, a repeated one too: a requester that retries waits for it.
  if (!socket_.SendTo(p2p::BuildMessage(MessageType::kFinHole, {requester.PublicAddress()}),
                      server_)) {
    LogEvent("[ERROR]: Send [FIN_HOLE] packet failed!Error code:%d", platform::LastSocketError());
  }
}

// Addresses the server introduced are always answered. Any other address is answered only for
// P2P_CONNECT from one of the peer's known IPs, and it is then listed, dropping the oldest entry
// when the list is full.
bool CP2PSessionOnUDP::MayAnswer(const platform::UdpEndpoint& from, bool connecting) {
  std::lock_guard<std::mutex> guard(introducedMutex_);
  if (std::find(introduced_.begin(), introduced_.end(), from) != introduced_.end()) return true;
  // A connect from another port of the introduced machine (a router that changed the
  // port) makes that address the peer's; nobody else is ever answered.
  if (!connecting || !IsPeerIp(from.ip)) return false;
  if (introduced_.size() >= kMaxIntroduced) introduced_.erase(introduced_.begin());
  introduced_.push_back(from);
  return true;
}

// Loops until stopFlag_ is set or client_.Settings().acceptIdleMs passes without activity. Each
// receive returns within the socket time-out, so both checks run at least once a time-out. Errors
// other than a time-out pause 100 ms so a failing socket does not spin.
void CP2PSessionOnUDP::AcceptLoop() {
  const uint32_t self = platform::CurrentThreadId();
  LogEvent("[EVENT]: Accept service(0x%x) is running for '%s-%s'.", self,
           peer_.PublicAddress().c_str(),
           p2p::FormatAddress(peer_.localIp, peer_.localPort).c_str());
  std::vector<char> buffer(p2p::kMaxDatagram);
  try {
    while (!stopFlag_.load() &&
           platform::TickCount64() - lastActive_.load() < client_.Settings().acceptIdleMs) {
      platform::UdpEndpoint from;
      const long received = socket_.ReceiveFrom(buffer.data(), buffer.size(), from);
      if (received < 0) {
        const int error = platform::LastSocketError();
        if (!platform::IsReceiveTimeout(error)) {
          LogTrace("[INFO]: Recv error in accept service ,Error code:%d.", error);
          platform::SleepMs(100);
        }
        continue;
      }
      const CP2PMessage message = CP2PMessage::Parse(buffer.data(), static_cast<size_t>(received));
      // Datagrams from unlisted addresses are neither answered nor counted as activity, so they
      // cannot keep the thread alive.
      if (!MayAnswer(from, message.Type() == MessageType::kConnect)) continue;
      lastActive_.store(platform::TickCount64());
      Answer(message, from);
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Accept service(0x%x) failed:%s", self, e.what());
  }
  LogEvent("[EVENT]: Accept service(0x%x) will exit due to timeout or as request!", self);
  LogEvent("[EVENT]: Accept service(0x%x) for '%s' exit!", self, peer_.PublicAddress().c_str());
  // Cleared last, so a later Introduce sees the thread as ended, joins it and starts a new one.
  running_.store(false);
}

// Sends at most one reply per request, always to the sender. Unknown message types are dropped
// without a reply.
void CP2PSessionOnUDP::Answer(const CP2PMessage& message, const platform::UdpEndpoint& from) {
  const uint32_t self = platform::CurrentThreadId();
  std::string ipText;
  const char* ip = Ip(from, ipText);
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
        LogEvent("[INFO]: Send [TEST_SPEED_RES] packet to '%s:%d' ok!", ip, from.port);
      } else {
        LogEvent("[ERROR]: Send [TEST_SPEED_RES] packet to remote failed!Error code:%d",
                 platform::LastSocketError());
      }
      return;
    }
    case MessageType::kReadFile: {
      p2p::ReadFileRequest request;
      if (!p2p::ParseReadFile(message, request)) {
        LogEvent("[ERROR]: [READ_FILE]-packet miss param.");
        return;
      }
      // The length is the smaller of the requested length and what p2p::ReadAnswerRoom allows for
      // this key and offset. The file is read straight into the answer after its header, and the
      // answer is trimmed to the bytes actually read.
      const int64_t length =
          std::min(request.length, p2p::ReadAnswerRoom(request.fileKey, request.offset));
      std::string answer = p2p::BuildReadFileResHeader(request.fileKey, request.offset);
      const size_t header = answer.size();
      answer.resize(header + static_cast<size_t>(std::max<int64_t>(length, 0)));
      const int64_t got = length > 0 ? client_.ReadSharedFile(request.fileKey, request.offset,
                                                              answer.data() + header, length)
                                     : -1;
      // A read of zero bytes or fewer, or a request with no length, gets the failure answer
      // instead of data.
      if (got > 0) {
        answer.resize(header + static_cast<size_t>(got));
        LogTrace("[INFO]: Accept service(0x%x) read %d bytes for '%s:%d'.", self,
                 static_cast<int>(got), ip, from.port);
      } else {
        LogEvent("[ERROR]: Accept service(0x%x) read bytes for '%s:%d' failed!\nFile name: '%s'",
                 self, ip, from.port, client_.GetFilename(request.fileKey).c_str());
        answer = p2p::BuildReadFileResFailed();
      }
      if (!socket_.SendTo(answer, from)) {
        LogEvent("[ERROR]: Send [READ_FILE_RES] packet to '%s:%d' failed!Error code:%d", ip,
                 from.port, platform::LastSocketError());
      }
      return;
    }
    case MessageType::kQueryFinblk: {
      std::string key;
      if (!p2p::ParseQueryFinblk(message, key)) {
        LogEvent("[ERROR]: [QUERY_FINBLK]-packet miss param.");
        return;
      }
      std::string answer;
      // An unshared key still gets an answer (not full, no ids), so the requester does not wait
      // out its deadline.
      if (!client_.IsShared(key)) {
        LogEvent("[ERROR]: Can not find shared file('%s').", key.c_str());
        answer = p2p::BuildQueryFinblkRes(false, {});
      } else {
        answer = p2p::BuildQueryFinblkRes(client_.IsFull(key), client_.GetFinishedIds(key));
      }
      // An answer longer than kMaxDatagram is cut at the last space at or before that size, so it
      // fits one datagram and ends on a whole entry.
      if (answer.size() > p2p::kMaxDatagram) answer.resize(answer.rfind(' ', p2p::kMaxDatagram));
      if (socket_.SendTo(answer, from)) {
        LogTrace("[INFO]: Send [QUERY_FINBLK_RES] to '%s:%d' ok!", ip, from.port);
      } else {
        LogEvent("[ERROR]: Send [QUERY_FINBLK_RES] packet to '%s:%d' failed!Error code:%d", ip,
                 from.port, platform::LastSocketError());
      }
      return;
    }
    default:
      return;
  }
}
