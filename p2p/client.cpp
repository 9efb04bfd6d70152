/*
 * Runs the process's single P2P client, created once under a mutex from the override or live.conf
 * and never freed. StartService resolves the server, opens the main socket and logs in to get the
 * public address and token. It then starts the main loop, the heart-beat and sharing threads, and
 * installs the client as the share announcer. The main loop hands the server's hole requests to
 * one accept service per requesting machine, and re-logs in on the server's "forgotten" notice.
 * Queries and announcements each open their own timed socket and run a retried exchange with the
 * server.
 */
#include "p2p/client.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/named_thread.h"
#include "p2p/accept_service.h"
#include "p2p/exchange.h"
#include "p2p/message.h"
#include "p2p/rate_cap.h"
#include "p2p/session_on_udp.h"
#include "platform/process.h"

using p2p::CP2PMessage;
using p2p::MessageType;

namespace {

// Per-try wait of the login exchange and the receive time-out the main socket opens with, so the
// main loop rechecks shutdown_ and retries a pending re-login about every 3 s.
constexpr int kMainTimeoutMs = 3000;
constexpr int kQueryTimeoutMs = 3000;
constexpr int kShareTimeoutMs = 5000;
// Every server exchange sends at most three times, so a login waits at most 3 × 3000 = 9000 ms and
// an announcement at most 3 × 5000 = 15000 ms.
constexpr int kServerTries = 3;
constexpr size_t kReceiveBuffer = p2p::kMaxDatagram;

// The singleton's state: every read and write of these fields happens under its mutex.
struct InstanceState {
  std::mutex mutex;  // "CreateP2PClientInstance"
  CP2PClient* client = nullptr;
  std::string serverOverride;
  std::string bindOverride;
};

InstanceState& Instance() {
  // Never destroyed, so the mutex and pointer stay usable by ShutdownInstance however late it is
  // called.
  static InstanceState* state = new InstanceState;  // lives as long as the process
  return *state;
}

std::string AcceptKey(const PeerRecord& requester) {
  return requester.publicIp + ";" + requester.localIp;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The process's client

void CP2PClient::SetInstanceOverride(const std::string& serverHostPort, const std::string& bindIp) {
  // Read only by CreateP2PClientInstance before it builds the client; once the client exists,
  // later overrides have no effect.
  InstanceState& state = Instance();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.serverOverride = serverHostPort;
  state.bindOverride = bindIp;
}

CP2PClient* CP2PClient::CreateP2PClientInstance(ISharedFiles& shared) {
  InstanceState& state = Instance();
  std::lock_guard<std::mutex> guard(state.mutex);
  // Later calls return the first client and ignore `shared` and the overrides; a failed creation
  // leaves the pointer null, so the next call tries again.
  if (state.client != nullptr) return state.client;
  P2PClientSettings settings;
  bool ok = false;
  if (!state.serverOverride.empty()) {
    // Splits at the first colon: "host:6060" gives host "host" and port 6060; no colon, or a port
    // outside 1..65535, fails.
    const size_t colon = state.serverOverride.find(':');
    int64_t port = 0;
    ok =
        colon != std::string::npos &&
        p2p::ParseDecimal(std::string_view(state.serverOverride).substr(colon + 1), 1, 65535, port);
    if (ok) {
      settings.serverHost = state.serverOverride.substr(0, colon);
      settings.serverPort = static_cast<uint16_t>(port);
    }
  } else {
    // Without an override the server address comes from live.conf.
    ok = CLiveConf().P2PServer(settings.serverHost, settings.serverPort);
  }
  // An empty host fails on both paths, e.g. the override ":6060".
  if (!ok || settings.serverHost.empty()) {
    LogEvent("[ERROR]: Invalid P2P instance object!");
    return nullptr;
  }
  // The bind override applies whether the server came from the override or from live.conf.
  settings.bindIp = state.bindOverride;
  const PeerRateCaps caps = CLiveConf().P2PRateCaps();
  // The rate caps are process-wide and set before the client exists; 0 means no cap, as the log
  // line says.
  p2p::UploadCap().SetRate(caps.uploadBytesPerSecond);
  p2p::DownloadCap().SetRate(caps.downloadBytesPerSecond);
  if (caps.uploadBytesPerSecond > 0 || caps.downloadBytesPerSecond > 0) {
    LogEvent("[INFO]: P2P traffic is capped: upload %lld bytes/s, download %lld bytes/s (0: none).",
             static_cast<long long>(caps.uploadBytesPerSecond),
             static_cast<long long>(caps.downloadBytesPerSecond));
  }
  state.client = new CP2PClient(std::move(settings), shared);  // the process's, never freed
  return state.client;
}

void CP2PClient::ShutdownInstance() {
  InstanceState& state = Instance();
  std::lock_guard<std::mutex> guard(state.mutex);
  // The pointer is kept, so a later CreateP2PClientInstance returns this shut-down client, whose
  // StartService then returns false.
  if (state.client != nullptr) state.client->Shutdown();
}

CP2PClient::CP2PClient(P2PClientSettings settings, ISharedFiles& shared)
    : settings_(std::move(settings)), shared_(shared) {
  // A bind text that does not parse falls back to 0 (the system picks), while settings_.bindIp
  // keeps the text.
  if (!settings_.bindIp.empty() && !platform::ParseIpv4(settings_.bindIp, bindAddress_)) {
    bindAddress_ = 0;
  }
}

CP2PClient::~CP2PClient() {
  // Shutdown can run twice (explicitly, then here): each step checks joinable or exchanges a flag.
  Shutdown();
}

void CP2PClient::Shutdown() {
  {
    // Under the start lock, so no start creates a thread after this.
    std::lock_guard<std::mutex> service(serviceMutex_);
    shutdown_.store(true);
    started_.store(false);
  }
  // The engine announces to nobody from now on.
  if (announcerInstalled_.exchange(false)) ShareAnnouncerSlot::Set(nullptr);
  // The main loop sees the flag after its next datagram or receive time-out; one
  // datagram to itself wakes it now. It may be re-logging in and then needs the start
  // lock, so that lock is not held here.
  if (mainLoopThread_.joinable()) {
    // A socket bound to the any-address (0) is woken through loopback on its own port.
    platform::UdpEndpoint self;
    if (mainSocket_.LocalEndpoint(self)) {
      if (self.ip == 0) platform::ParseIpv4("127.0.0.1", self.ip);
      platform::UdpSocket waker;
      // The dummy datagram is not from the server, so the main loop only traces it and then sees
      // shutdown_.
      if (waker.Open()) waker.SendTo(std::string(p2p::kDummyName), self);
    }
    mainLoopThread_.join();
  }
  // The main loop is joined by now, so no re-login can restart the helpers after they are stopped
  // here.
  std::lock_guard<std::mutex> service(serviceMutex_);
  StopHelpers();
  StopAcceptServices();
}

void CP2PClient::StopAcceptServices() {
  // Swapped out under the lock, so the services stop and are destroyed without blocking OnMakeHole
  // on acceptMutex_.
  std::map<std::string, std::unique_ptr<CP2PAcceptService>> services;
  {
    std::lock_guard<std::mutex> guard(acceptMutex_);
    services.swap(acceptServices_);
  }
  // All asked first, so that they end together; then each joins its thread.
  for (auto& entry : services) entry.second->RequestStop();
  services.clear();
}

void CP2PClient::StopHelpers() {
  {
    // Set under pauseMutex_ so a helper between its predicate check and its wait cannot miss the
    // notify; the flag stays set until StartServiceLocked clears it.
    std::lock_guard<std::mutex> guard(pauseMutex_);
    helpersStop_.store(true);
  }
  pauseWake_.notify_all();
  if (heartBeatThread_.joinable()) heartBeatThread_.join();
  if (sharingThread_.joinable()) sharingThread_.join();
}

bool CP2PClient::HelperPause(uint32_t ms) {
  // The predicate covers spurious wake-ups and a notify that came before the wait.
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return HelpersStopping(); });
  return !HelpersStopping();
}

platform::UdpEndpoint CP2PClient::ServerEndpoint() const {
  // Copies under stateMutex_, because a re-login on the main-loop thread rewrites these fields.
  std::lock_guard<std::mutex> guard(stateMutex_);
  return server_;
}

std::string CP2PClient::PublicIp() const {
  std::lock_guard<std::mutex> guard(stateMutex_);
  return publicIp_;
}

std::string CP2PClient::LocalIp() const {
  std::lock_guard<std::mutex> guard(stateMutex_);
  return localIp_;
}

// settings_ and bindAddress_ never change after construction and are read unlocked; the rest is a
// snapshot, so a later re-login does not reach sessions made with it.
P2PSessionContext CP2PClient::SessionContext() const {
  P2PSessionContext context;
  context.bindAddress = bindAddress_;
  context.acceptIdleMs = settings_.acceptIdleMs;
  context.sharedFiles = &shared_;
  std::lock_guard<std::mutex> guard(stateMutex_);
  context.server = server_;
  context.publicIp = publicIp_;
  context.localIp = localIp_;
  return context;
}

std::string CP2PClient::GetAddress(bool publicAddress) {
  // An empty string, not an address, when the service is not started.
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return "";
  }
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (publicAddress) return p2p::FormatAddress(publicIp_, publicPort_);
  // Fills localPort_ from the socket when the login could not read it; the write happens under
  // stateMutex_.
  if (localPort_ == 0) {
    platform::UdpEndpoint bound;
    if (mainSocket_.LocalEndpoint(bound)) localPort_ = bound.port;
  }
  return p2p::FormatAddress(localIp_, localPort_);
}

// ---------------------------------------------------------------------------------
// Start, login and the server exchange

bool CP2PClient::StartService() {
  std::lock_guard<std::mutex> guard(serviceMutex_);
  return StartServiceLocked();
}

bool CP2PClient::StartServiceLocked() {
  // Runs under serviceMutex_; a started client returns true at once, and one that was shut down
  // never starts again.
  if (started_.load()) return true;
  if (shutdown_.load()) return false;
  LogEvent("[EVENT]: P2P server is starting...");
  {
    platform::Ipv4Address address = 0;
    int error = 0;
    // The host is resolved on every start, so a re-login follows a changed address.
    if (!platform::ResolveIpv4(settings_.serverHost, address, error)) {
      LogEvent("[ERROR]: GetHostByName('%s') failed!Error code:%d.", settings_.serverHost.c_str(),
               error);
      return false;
    }
    std::lock_guard<std::mutex> state(stateMutex_);
    server_ = platform::UdpEndpoint{address, settings_.serverPort};
    // The address this machine reaches the server from is the one peers behind the
    // same router can reach it at.
    platform::Ipv4Address local = bindAddress_;
    // When the local address cannot be found, localIp_ stays empty and peers are told no local
    // address.
    if (local == 0 && !platform::LocalAddressToward(server_, local)) local = 0;
    localIp_ = local != 0 ? platform::FormatIpv4(local) : "";
  }
  // The main socket is opened once and kept, so re-logins keep its local port.
  if (!mainSocket_.IsOpen()) {
    if (!mainSocket_.OpenTimed(kMainTimeoutMs, bindAddress_)) return false;
  }
  // A failed login leaves the socket open, started_ false and no helpers running.
  if (!Login()) return false;

  // Cleared after the StopHelpers of an earlier run; the helpers would otherwise end at once.
  helpersStop_.store(false);
  // Relogin runs on the main-loop thread, so on a re-login the thread is joinable and is not
  // started again.
  if (!mainLoopThread_.joinable() &&
      !StartNamedThread("p2p-main-loop", [this] { MainLoop(); }, mainLoopThread_)) {
    LogEvent("[ERROR]: Create thread for UDP main loop failed!");
    return false;
  }
  // Started before the helpers run: the sharing thread announces at once, and every
  // announcement checks that the service is up.
  started_.store(true);
  if (!StartNamedThread("p2p-heart-beat", [this] { HeartBeatLoop(); }, heartBeatThread_)) {
    LogEvent("[ERROR]: Create thread for heart beat service failed!");
    // The main loop keeps running; no helper started yet, so only the flag is reset.
    started_.store(false);
    return false;
  }
  if (!StartNamedThread("p2p-sharing", [this] { SharingLoop(); }, sharingThread_)) {
    LogEvent("[ERROR]: Create thread to commit local resource failed!");
    started_.store(false);
    // Joins the heart-beat thread that did start.
    StopHelpers();
    return false;
  }
  // From now on the engine's announcements reach the server.
  ShareAnnouncerSlot::Set(this);
  announcerInstalled_.store(true);
  LogEvent("[EVENT]: P2P server is startup!Public address: %s.",
           p2p::FormatAddress(PublicIp(), publicPort_).c_str());
  return true;
}

bool CP2PClient::Exchange(p2p::CTimedSocket& socket, int waitMs, const std::string& request,
                          MessageType expected, std::string& answer) {
  // The server endpoint is read once per exchange; replies from any other sender end the try.
  const platform::UdpEndpoint server = ServerEndpoint();
  p2p::ExchangePlan plan;
  plan.tries = kServerTries;
  plan.waitMs = waitMs;
  plan.receiveErrorFormat = "[ERROR]: Recv packet from server failed!Error code:%d.";
  // Captures by reference; p2p::Exchange runs the lambdas before it returns, so the locals stay
  // valid.
  plan.send = [&] {
    if (socket.SendTo(request, server)) return true;
    LogEvent("[ERROR]: Send packet to server failed!Error code:%d.", platform::LastSocketError());
    return false;
  };
  return p2p::Exchange(socket, plan, [&](const CP2PMessage& message,
                                         const platform::UdpEndpoint& from) {
    // A "forgotten" notice is the server's answer to an earlier heart-beat, never the
    // answer to a request; taking it for the login's answer would fail the login.
    if (from == server && message.Type() == expected && !p2p::IsUnknowPeer(message)) {
      answer = message.Text();
      return p2p::AnswerVerdict::kAccept;
    }
    LogException("[EXCEPTION]: Unexpected packet!\n%s", message.Printable().c_str());
    // Any wrong datagram ends the try, so the request is sent again at once instead of waiting out
    // the try.
    return p2p::AnswerVerdict::kEndTry;
  });
}

bool CP2PClient::Login() {
  std::string answer;
  p2p::WelcomeLogin welcome;
  if (!Exchange(mainSocket_, kMainTimeoutMs, p2p::BuildMessage(MessageType::kLogin),
                MessageType::kWelcome, answer) ||
      !p2p::ParseWelcomeLogin(CP2PMessage::Parse(answer), welcome)) {
    // On a failed exchange `answer` may be empty, and that parse is what gets logged.
    LogException("[EXCEPTION]: Packet miss parameter or recv error!\n%s",
                 CP2PMessage::Parse(answer).Printable().c_str());
    return false;
  }
  platform::UdpEndpoint bound;
  // Read before taking stateMutex_; the fields below change only together, under the lock.
  const bool haveLocal = mainSocket_.LocalEndpoint(bound);
  std::lock_guard<std::mutex> guard(stateMutex_);
  publicIp_ = welcome.publicIp;
  publicPort_ = welcome.publicPort;
  token_ = welcome.token;
  if (haveLocal) localPort_ = bound.port;
  return true;
}

// ---------------------------------------------------------------------------------
// Threads

void CP2PClient::HeartBeatLoop() {
  LogEvent("[EVENT]: Heart-beat service(0x%x) is startup!", platform::CurrentThreadId());
  try {
    // Sends the current token every heartBeatMs (3000 by default); a failed send is logged and the
    // loop goes on.
    while (!HelpersStopping()) {
      std::string token;
      {
        std::lock_guard<std::mutex> guard(stateMutex_);
        token = token_;
      }
      if (!mainSocket_.SendTo(p2p::BuildMessage(MessageType::kHeartBeat, {token}),
                              ServerEndpoint())) {
        LogEvent("[ERROR]: Send packet to server failed!Error code:%d.",
                 platform::LastSocketError());
      }
      // Ends within the pause once StopHelpers or Shutdown sets its flag.
      if (!HelperPause(settings_.heartBeatMs)) break;
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Heart beat service failed:%s", e.what());
  }
  LogEvent("[INFO]: Heart beat service thread exit as request!");
}

void CP2PClient::MainLoop() {
  LogEvent("[EVENT]: P2P main loop service(0x%x) is startup!", platform::CurrentThreadId());
  std::vector<char> buffer(kReceiveBuffer);
  // Set by the server's "forgotten" notice; a re-login that fails (the server is
  // away) is tried again after every receive time-out until it succeeds.
  bool reloginWanted = false;
  // Checks shutdown_ only, not helpersStop_, so this thread outlives each re-login.
  while (!shutdown_.load()) {
    try {
      // Relogin runs here; a failure is retried on the next pass, after at most one receive
      // time-out.
      if (reloginWanted) reloginWanted = !Relogin();
      platform::UdpEndpoint from;
      const long received = mainSocket_.ReceiveFrom(buffer.data(), buffer.size(), from);
      if (received < 0) {
        const int error = platform::LastSocketError();
        if (!platform::IsReceiveTimeout(error)) {
          LogEvent("[ERROR]: Recv packet from server failed!Error code:%d.", error);
          platform::SleepMs(100);  // a socket that fails at once must not spin
        }
        continue;
      }
      const CP2PMessage message = CP2PMessage::Parse(buffer.data(), static_cast<size_t>(received));
      // Hole requests and the "forgotten" notice steer this client: only the server
      // may send them.
      const bool fromServer = from == ServerEndpoint();
      PeerRecord requester;
      if (fromServer && p2p::ParseMakeHoleRequest(message, requester)) {
        OnMakeHole(requester);
      } else if (fromServer && p2p::IsUnknowPeer(message)) {
        reloginWanted = true;
      } else {
        LogTrace("[INFO]: Undefined message : %s.", message.Printable().c_str());
      }
    } catch (const std::exception& e) {
      LogEvent("[EXCEPTION]: P2P main loop failed:%s", e.what());
    }
  }
  LogEvent("[INFO]: Service thread exit as request!");
}

void CP2PClient::OnMakeHole(const PeerRecord& requester) {
  // Only for the log lines: the public address, plus the local one when the requester has one.
  const std::string peerString =
      requester.localIp.empty() ? requester.PublicAddress()
                                : requester.PublicAddress() + ";" +
                                      p2p::FormatAddress(requester.localIp, requester.localPort);
  LogEvent("[INFO]: Recv make hole request from '%s'", peerString.c_str());
  std::string ownPublic;
  std::string ownLocal;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    ownPublic = publicIp_;
    ownLocal = p2p::FormatAddress(localIp_, localPort_);
  }
  // The same public IP means the same router; a local IP equal to this machine's too means this
  // client itself.
  if (requester.publicIp == ownPublic) {
    LogEvent("[INFO]: Recv local request('%s'--'%s')!", ownLocal.c_str(),
             p2p::FormatAddress(requester.localIp, requester.localPort).c_str());
    if (requester.localIp == LocalIp()) {
      LogEvent("[EXCEPTION]: Ignore p2p connect request from localhost!");
      return;
    }
  }
  std::lock_guard<std::mutex> guard(acceptMutex_);
  // Finished services are erased first, so they free slots and a new request from their machine
  // gets a fresh service.
  for (auto it = acceptServices_.begin(); it != acceptServices_.end();) {
    it = it->second->Running() ? std::next(it) : acceptServices_.erase(it);
  }
  const std::string key = AcceptKey(requester);
  auto found = acceptServices_.find(key);
  if (found != acceptServices_.end()) {
    LogEvent("[INFO]: Existing accept service for '%s'!", peerString.c_str());
    // A running service for the machine is introduced to the requester again; no new one is made.
    found->second->Introduce(requester);
    return;
  }
  // With the default cap, a 17th machine is refused while 16 services are running.
  if (acceptServices_.size() >= settings_.maxAcceptServices) {
    LogEvent("[ERROR]: Too many accept services(%zu),ignore request from '%s'!",
             acceptServices_.size(), peerString.c_str());
    return;
  }
  auto service = std::make_unique<CP2PAcceptService>(SessionContext(), requester);
  // Kept only when the first introduction works; otherwise the service is destroyed at the end of
  // this scope.
  if (service->Introduce(requester)) acceptServices_[key] = std::move(service);
}

bool CP2PClient::Relogin() {
  LogException("[EVENT]: Prepare relogin as server request!");
  StopAcceptServices();
  std::lock_guard<std::mutex> service(serviceMutex_);
  // True so that the main loop stops asking for a re-login while shutting down.
  if (shutdown_.load()) return true;
  // Joins both helpers, so their thread objects can take new threads when StartServiceLocked
  // re-resolves, logs in and restarts them.
  StopHelpers();
  started_.store(false);
  return StartServiceLocked();
}

void CP2PClient::SharingLoop() {
  LogEvent("[EVENT]: Sharing resource service(0x%x) is startup!", platform::CurrentThreadId());
  try {
    // A server that forgot this client forgot what it announced, too: after every
    // login everything the engine can serve is announced again.
    for (const ISharedFiles::Entry& entry : shared_.ListShared(&helpersStop_)) {
      if (HelpersStopping()) {
        LogEvent("[INFO]: Share resource service thread exit as request!");
        return;
      }
      // Entries with nothing verified are skipped; a full file is sent with no ids, meaning all of
      // it.
      if (entry.full || !entry.verified.empty()) {
        ShareResource(entry.fileKey, entry.full ? std::vector<BlockId>{} : entry.verified);
      }
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Sharing resource service failed:%s", e.what());
  }
  LogEvent("[EVENT]: Sharing resource service is complete!");
}

// ---------------------------------------------------------------------------------
// Queries and announcements

bool CP2PClient::QueryResource(const std::string& fileKey, BlockId blockId,
                               std::vector<PeerRecord>& peers) {
  // Cleared first, so every false return leaves `peers` empty.
  peers.clear();
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return false;
  }
  p2p::CTimedSocket socket;
  // A socket of its own: only the main loop reads the main socket.
  if (!socket.OpenTimed(kQueryTimeoutMs, bindAddress_)) return false;
  const std::string request = p2p::BuildQueryRsrc(fileKey, blockId);
  std::string answer;
  std::vector<PeerRecord> found;
  int rejected = 0;
  const bool ok = Exchange(socket, kQueryTimeoutMs, request, MessageType::kQueryRsrcRes, answer);
  const CP2PMessage message = CP2PMessage::Parse(answer);
  LogEvent("[INFO]:\n%s\n%s", request.c_str(), message.Printable().c_str());
  if (!ok || !p2p::ParseQueryRsrcRes(message, found, rejected)) {
    LogEvent("[EXCEPTION]: Received packet miss parameter!\n%s", message.Printable().c_str());
    return false;
  }
  // Rejected entries are logged, but the peers that did parse are still returned.
  if (rejected > 0) {
    LogEvent("[EXCEPTION]: Received packet miss parameter!\n%s", message.Printable().c_str());
  }
  // Drops only the entries whose public IP and port both equal this client's.
  const std::string ownPublic = GetAddress(true);
  for (PeerRecord& peer : found) {
    if (peer.PublicAddress() == ownPublic) {
      LogTrace("[INFO]: Filter ownself peer-'%s'.", ownPublic.c_str());
      continue;
    }
    peers.push_back(std::move(peer));
  }
  return true;
}

bool CP2PClient::ShareResource(const std::string& fileKey, const std::vector<BlockId>& ids) {
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return false;
  }
  p2p::CTimedSocket socket;
  if (!socket.OpenTimed(kShareTimeoutMs, bindAddress_)) return false;
  // The token is copied under the lock, because a re-login may replace it.
  std::string token;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    token = token_;
  }
  std::string answer;
  return Exchange(socket, kShareTimeoutMs, p2p::BuildShareRsrc(token, fileKey, ids),
                  MessageType::kShareRsrcRes, answer);
}

// ---------------------------------------------------------------------------------
// Sessions

std::unique_ptr<CP2PSessionOnUDP> CP2PClient::GetSession(const PeerRecord& peer,
                                                         const std::atomic<bool>* stop) {
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return nullptr;
  }
  auto session = std::make_unique<CP2PSessionOnUDP>(SessionContext(), peer);
  session->SetStopFlag(stop);
  // Bind, punch and connect run in this order; the first failure returns null, and the session is
  // destroyed with it.
  if (!session->Bind() || !session->MakeHole() || !session->Connect()) return nullptr;
  return session;
}

size_t CP2PClient::AcceptServiceCount() {
  // Counts running services only; finished ones stay in the map until OnMakeHole prunes them.
  std::lock_guard<std::mutex> guard(acceptMutex_);
  return static_cast<size_t>(
      std::count_if(acceptServices_.begin(), acceptServices_.end(),
                    [](const auto& entry) { return entry.second->Running(); }));
}
