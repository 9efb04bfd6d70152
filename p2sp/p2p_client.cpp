/*
 * Runs the process's one P2P client: it logs in to the server over UDP, keeps the login alive with
 * heart-beats, answers the server's hole requests by starting accept sessions, and announces which
 * files and blocks this machine can serve. CreateP2PClientInstance builds the client once from an
 * override or the live configuration; StartService resolves the server, opens the main socket,
 * logs in, and starts the main loop, heart-beat and sharing threads in that order. The shared-file
 * map ties each file key to a name in the download folder, a full flag and the announced block
 * ids, and ReadSharedFile uses it to serve peers' reads. Shutdown and Relogin stop accept sessions
 * and helpers outside the locks those threads need.
 */
#include "p2sp/p2p_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "common/auto_lock.h"
#include "common/file_mapping_file.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "p2sp/busy_files.h"
#include "p2sp/p2p_message.h"
#include "p2sp/p2p_session.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/task_progress.h"
#include "platform/file.h"
#include "platform/process.h"

using p2p::CP2PMessage;
using p2p::MessageType;

namespace {

// Receive time-outs of the main socket, the per-query socket and the per-announcement socket; each
// exchange with the server is tried kServerTries times.
constexpr int kMainTimeoutMs = 3000;
constexpr int kQueryTimeoutMs = 3000;
constexpr int kShareTimeoutMs = 5000;
constexpr int kServerTries = 3;
constexpr size_t kReceiveBuffer = p2p::kMaxDatagram;
// Suffix of a download's working file; the map names a partly downloaded file with it, and
// ReadSharedFile strips it once the completed file has replaced it.
constexpr char kWorkingSuffix[] = ".p2sp";

// Guards the one client and the overrides that CreateP2PClientInstance reads only while it builds
// the client.
struct InstanceState {
  std::mutex mutex;  // "CreateP2PClientInstance"
  CP2PClient* client = nullptr;
  std::string serverOverride;
  std::string bindOverride;
};

InstanceState& Instance() {
  // Never deleted, so the instance lock and the client pointer stay usable while the process
  // exits.
  static InstanceState* state = new InstanceState;  // lives as long as the process
  return *state;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One accept service per requester public and local IP pair; ports are left out, so a second hole
// request from the same machine reuses its session.
std::string AcceptKey(const PeerRecord& requester) {
  return requester.publicIp + ";" + requester.localIp;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The process's client

void CP2PClient::SetInstanceOverride(const std::string& serverHostPort, const std::string& bindIp) {
  InstanceState& state = Instance();
  std::lock_guard<std::mutex> guard(state.mutex);
  // Read only by CreateP2PClientInstance before the client exists; overrides set after that are
  // not used.
  state.serverOverride = serverHostPort;
  state.bindOverride = bindIp;
}

// Later calls return the existing client whatever the overrides say; a failed build leaves none,
// so the next call tries again.
CP2PClient* CP2PClient::CreateP2PClientInstance() {
  InstanceState& state = Instance();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.client != nullptr) return state.client;
  P2PClientSettings settings;
  bool ok = false;
  if (!state.serverOverride.empty()) {
    // The override is split at the first colon: "srv:8000" gives host "srv" and port 8000. A port
    // that ParseDecimal rejects for 1 to 65535, or no colon, fails the whole override instead of
    // falling back to the configuration.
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
    ok = CLiveConf().P2PServer(settings.serverHost, settings.serverPort);
  }
  // An empty host is refused too, so ":8000" builds no client.
  if (!ok || settings.serverHost.empty()) {
    LogEvent("[ERROR]: Invalid P2P instance object!");
    return nullptr;
  }
  settings.bindIp = state.bindOverride;
  state.client = new CP2PClient(std::move(settings));  // the process's, never freed
  P2PShareSlot::Set(state.client);
  return state.client;
}

void CP2PClient::ShutdownInstance() {
  InstanceState& state = Instance();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.client != nullptr) state.client->Shutdown();
}

CP2PClient::CP2PClient(P2PClientSettings settings) : settings_(std::move(settings)) {
  // A bind address that does not parse becomes 0, which StartServiceLocked treats as none and asks
  // LocalAddressToward instead.
  if (!settings_.bindIp.empty() && !platform::ParseIpv4(settings_.bindIp, bindAddress_)) {
    bindAddress_ = 0;
  }
}

CP2PClient::~CP2PClient() {
  Shutdown();
}

void CP2PClient::Shutdown() {
  {
    // Under the start lock, so no start creates a thread after this.
    std::lock_guard<std::mutex> service(serviceMutex_);
    // started_ drops here so queries, announcements and sessions refuse at once; shutdown_ blocks
    // any later start and ends the main loop.
    shutdown_.store(true);
    started_.store(false);
  }
  // The main loop sees the flag after its next datagram or receive time-out; one
  // datagram to itself wakes it now. It may be re-logging in and then needs the start
  // lock, so that lock is not held here.
  if (mainLoopThread_.joinable()) {
    platform::UdpEndpoint self;
    if (mainSocket_.LocalEndpoint(self)) {
      // A socket bound to the any-address (0) is woken through the loopback address.
      if (self.ip == 0) platform::ParseIpv4("127.0.0.1", self.ip);
      platform::UdpSocket waker;
      // A failed wake only delays the join until the main socket's 3-second receive time-out.
      if (waker.Open()) waker.SendTo(std::string(p2p::kDummyName), self);
    }
    mainLoopThread_.join();
  }
  // Retaken after the join, so a Relogin running in the main loop could finish first; helpers and
  // accept sessions stop under it so no start adds threads meanwhile.
  std::lock_guard<std::mutex> service(serviceMutex_);
  StopHelpers();
  std::map<std::string, std::unique_ptr<CP2PSessionOnUDP>> services;
  {
    std::lock_guard<std::mutex> guard(acceptMutex_);
    // Swapped out so acceptMutex_ is not held while each session stops and joins its thread.
    services.swap(acceptServices_);
  }
  for (auto& entry : services) entry.second->RequestStop();
  services.clear();  // each joins its thread
}

void CP2PClient::StopHelpers() {
  {
    // The flag is set under pauseMutex_ so a helper between its predicate check and its wait
    // cannot miss the notify.
    std::lock_guard<std::mutex> guard(pauseMutex_);
    helpersStop_.store(true);
  }
  pauseWake_.notify_all();
  if (heartBeatThread_.joinable()) heartBeatThread_.join();
  if (sharingThread_.joinable()) sharingThread_.join();
}

bool CP2PClient::HelperPause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  // Returns early, with false, once helpers are told to stop; true means the whole pause passed.
  pauseWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return HelpersStopping(); });
  return !HelpersStopping();
}

std::string CP2PClient::DownloadDir() const {
  return settings_.downloadDir.empty() ? CP2SPConfig::DownloadDir() : settings_.downloadDir;
}

platform::UdpEndpoint CP2PClient::ServerEndpoint() const {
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

// The public address comes from the login's welcome; the local one pairs the address found toward
// the server with the main socket's port.
std::string CP2PClient::GetAddress(bool publicAddress) {
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return "";
  }
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (publicAddress) return p2p::FormatAddress(publicIp_, publicPort_);
  // The local port is filled in from the bound socket when Login could not read it.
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
  // A second start while started does nothing; after Shutdown nothing starts again.
  if (started_.load()) return true;
  if (shutdown_.load()) return false;
  LogEvent("[EVENT]: P2P server is starting...");
  {
    platform::Ipv4Address address = 0;
    int error = 0;
    // Resolved on every start, so a Relogin follows a server whose address changed.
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
    if (local == 0 && !platform::LocalAddressToward(server_, local)) local = 0;
    // An empty localIp_ means no local address could be found.
    localIp_ = local != 0 ? platform::FormatIpv4(local) : "";
  }
  // The main socket is kept across Relogin, so its local port stays the same.
  if (!mainSocket_.IsOpen()) {
    if (!p2p::OpenTimedSocket(mainSocket_, kMainTimeoutMs, bindAddress_)) return false;
  }
  // Login runs before any thread starts, so the main loop never competes with it for the main
  // socket's replies.
  if (!Login()) return false;

  // Cleared before the helpers start; the StopHelpers of a Relogin left it set.
  helpersStop_.store(false);
  try {
    // On Relogin the main loop is the calling thread, still joinable, and is not started again.
    if (!mainLoopThread_.joinable()) mainLoopThread_ = std::thread([this] { MainLoop(); });
  } catch (const std::system_error&) {
    LogEvent("[ERROR]: Create thread for UDP main loop failed!");
    return false;
  }
  // Started before the helpers run: the sharing thread announces at once, and every
  // announcement checks that the service is up.
  started_.store(true);
  try {
    heartBeatThread_ = std::thread([this] { HeartBeatLoop(); });
  } catch (const std::system_error&) {
    LogEvent("[ERROR]: Create thread for heart beat service failed!");
    // Only the main loop runs at this point; it stays, and a later start reuses it.
    started_.store(false);
    return false;
  }
  try {
    sharingThread_ = std::thread([this] { SharingLoop(); });
  } catch (const std::system_error&) {
    LogEvent("[ERROR]: Create thread to commit local resource failed!");
    started_.store(false);
    // Joins the heart-beat thread that is already running.
    StopHelpers();
    return false;
  }
  LogEvent("[EVENT]: P2P server is startup!Public address: %s.",
           p2p::FormatAddress(PublicIp(), publicPort_).c_str());
  return true;
}

bool CP2PClient::Exchange(platform::UdpSocket& socket, const std::string& request, int expected,
                          std::string& answer) {
  // The server is read once, so every try of one exchange goes to the same endpoint and a reply is
  // taken only from it.
  const platform::UdpEndpoint server = ServerEndpoint();
  std::vector<char> buffer(kReceiveBuffer);
  // Each try sends the request again and waits one receive time-out; with the 3-second sockets and
  // 3 tries, an unanswered exchange takes about 9 seconds.
  for (int attempt = 0; attempt < kServerTries; ++attempt) {
    if (!socket.SendTo(request, server)) {
      LogEvent("[ERROR]: Send packet to server failed!Error code:%d.", platform::LastSocketError());
      continue;
    }
    platform::UdpEndpoint from;
    const long received = socket.ReceiveFrom(buffer.data(), buffer.size(), from);
    if (received < 0) {
      const int error = platform::LastSocketError();
      if (!platform::IsReceiveTimeout(error)) {
        LogEvent("[ERROR]: Recv packet from server failed!Error code:%d.", error);
      }
      continue;
    }
    const CP2PMessage message = CP2PMessage::Parse(buffer.data(), static_cast<size_t>(received));
    // A "forgotten" notice is the server's answer to an earlier heart-beat, never
    // the answer to a request; taking it for the login's answer would fail the login.
    if (from == server && static_cast<int>(message.Type()) == expected &&
        !p2p::IsUnknowPeer(message)) {
      answer = message.Text();
      return true;
    }
    // A wrong reply uses up this try: the request is sent again rather than waiting on for the
    // right one.
    LogException("[EXCEPTION]: Unexpected packet!\n%s", message.Printable().c_str());
  }
  return false;
}

bool CP2PClient::Login() {
  std::string answer;
  p2p::WelcomeLogin welcome;
  // The welcome's text is parsed a second time into its fields; a reply without them fails the
  // login just as no reply does.
  if (!Exchange(mainSocket_, p2p::BuildMessage(MessageType::kLogin),
                static_cast<int>(MessageType::kWelcome), answer) ||
      !p2p::ParseWelcomeLogin(CP2PMessage::Parse(answer), welcome)) {
    LogException("[EXCEPTION]: Packet miss parameter or recv error!\n%s",
                 CP2PMessage::Parse(answer).Printable().c_str());
    return false;
  }
  platform::UdpEndpoint bound;
  // Read now that the socket is bound, for GetAddress's local address.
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
    // The token is copied each round, so a heart-beat after Relogin carries the new token.
    while (!HelpersStopping()) {
      std::string token;
      {
        std::lock_guard<std::mutex> guard(stateMutex_);
        token = token_;
      }
      // Sent on the main socket, whose address the server knows from the login; any answer reaches
      // the main loop.
      if (!mainSocket_.SendTo(p2p::BuildMessage(MessageType::kHeartBeat, {token}),
                              ServerEndpoint())) {
        LogEvent("[ERROR]: Send packet to server failed!Error code:%d.",
                 platform::LastSocketError());
      }
      if (!HelperPause(settings_.heartBeatMs)) break;
    }
  } catch (const std::exception& e) {
    // An exception ends the heart-beats until a later start runs the helpers again.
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
  // Only shutdown_ ends this loop; the StopHelpers of a Relogin does not, since this thread runs
  // it.
  while (!shutdown_.load()) {
    try {
      // While Relogin's Exchange reads this socket, datagrams other than the welcome are logged
      // and dropped there, hole requests included.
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
      // An exception ends only this round; the loop keeps receiving.
      LogEvent("[EXCEPTION]: P2P main loop failed:%s", e.what());
    }
  }
  LogEvent("[INFO]: Service thread exit as request!");
}

void CP2PClient::OnMakeHole(const PeerRecord& requester) {
  // For the log only: the public address, followed after a semicolon by the local one when the
  // requester sent one.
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
  // The same public IP means the same router; only the same local IP as well marks this machine
  // itself.
  if (requester.publicIp == ownPublic) {
    LogEvent("[INFO]: Recv local request('%s'--'%s')!", ownLocal.c_str(),
             p2p::FormatAddress(requester.localIp, requester.localPort).c_str());
    if (requester.localIp == LocalIp()) {
      LogEvent("[EXCEPTION]: Ignore p2p connect request from localhost!");
      return;
    }
  }
  std::lock_guard<std::mutex> guard(acceptMutex_);
  // Stopped sessions are pruned first, so they neither hold the key nor count against
  // maxAcceptServices.
  for (auto it = acceptServices_.begin(); it != acceptServices_.end();) {
    it = it->second->Running() ? std::next(it) : acceptServices_.erase(it);
  }
  const std::string key = AcceptKey(requester);
  auto found = acceptServices_.find(key);
  if (found != acceptServices_.end()) {
    LogEvent("[INFO]: Existing accept service for '%s'!", peerString.c_str());
    // An existing session for this machine is introduced again instead of a second one being made.
    found->second->Introduce(requester);
    return;
  }
  if (acceptServices_.size() >= settings_.maxAcceptServices) {
    LogEvent("[ERROR]: Too many accept services(%zu),ignore request from '%s'!",
             acceptServices_.size(), peerString.c_str());
    return;
  }
  auto service = std::make_unique<CP2PSessionOnUDP>(*this, requester, /*acceptMode=*/true);
  // A session whose Introduce fails is destroyed here and never enters the map.
  if (service->Introduce(requester)) acceptServices_[key] = std::move(service);
}

bool CP2PClient::Relogin() {
  LogException("[EVENT]: Prepare relogin as server request!");
  std::map<std::string, std::unique_ptr<CP2PSessionOnUDP>> services;
  {
    std::lock_guard<std::mutex> guard(acceptMutex_);
    // As in Shutdown, the sessions stop and join outside acceptMutex_.
    services.swap(acceptServices_);
  }
  for (auto& entry : services) entry.second->RequestStop();
  services.clear();  // each joins its thread
  // serviceMutex_ keeps a concurrent StartService or Shutdown out until the restart is done.
  std::lock_guard<std::mutex> service(serviceMutex_);
  // Shutdown began meanwhile: true ends the re-login wish, and the loop then exits on shutdown_.
  if (shutdown_.load()) return true;
  // started_ must be cleared, or StartServiceLocked would return at once; the helpers are joined
  // here and started fresh.
  StopHelpers();
  started_.store(false);
  // Resolves and logs in again on the same main socket; the helpers restart with the new token.
  return StartServiceLocked();
}

void CP2PClient::SharingLoop() {
  LogEvent("[EVENT]: Sharing resource service(0x%x) is startup!", platform::CurrentThreadId());
  try {
    // A server that forgot this client forgot what it announced, too: after a
    // re-login everything in the map is announced again.
    std::vector<std::pair<std::string, SharedFile>> known;
    {
      // Copied under mapMutex_ and announced afterwards, since each announcement waits for the
      // server and takes mapMutex_ itself.
      std::lock_guard<std::mutex> guard(mapMutex_);
      for (const auto& entry : sharedFiles_) {
        if (!entry.second.fileName.empty()) known.emplace_back(entry);
      }
    }
    for (const auto& [key, file] : known) {
      if (HelpersStopping()) break;
      // A full file is announced with an empty id list, as the scan below does for completed
      // files; a partial one repeats its ids; an entry with neither is skipped.
      if (file.full || !file.finishedIds.empty()) {
        ShareResource(key, file.full ? std::vector<int>{} : file.finishedIds);
      }
    }
    const std::string dir = DownloadDir();
    if (!settings_.scanDownloadDir || dir.empty()) {
      LogEvent("[EVENT]: Sharing resource service is complete!");
      return;
    }
    std::set<std::string> partial;
    std::vector<std::string> complete;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) {
      LogEvent("[ERROR]: FindFirstFile(%s) failed.\nError code:%d", dir.c_str(), error.value());
      return;
    }
    for (const auto& entry : it) {
      // Only regular files count; an entry whose type cannot be read is skipped.
      if (!entry.is_regular_file(error)) continue;
      const std::string name = entry.path().filename().string();
      const size_t dot = name.rfind('.');
      // The part after the last dot: "a.b.bp" gives "bp" and base "a.b"; a name without a dot has
      // an empty extension and counts as completed.
      const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
      // Every .shr file in the folder is deleted on each run of this thread.
      if (extension == "shr") {
        if (platform::RemoveFile(entry.path().string())) {
          LogEvent("[INFO]: Clear sharing file '%s' ok!", name.c_str());
        } else {
          LogEvent("[ERROR]: Clear sharing file '%s' failed!Error code:%d", name.c_str(),
                   platform::LastError());
        }
      } else if (extension == "bp" || extension == "p2sp") {
        // A .bp and a .p2sp of one download give one base name, so the set reads its table once.
        partial.insert(name.substr(0, dot));
      } else {
        complete.push_back(name);
      }
    }
    for (const std::string& base : partial) {
      if (HelpersStopping()) {
        LogEvent("[INFO]: Share resource service thread exit as request!");
        return;
      }
      CP2SPTaskProgress progress(base);
      std::vector<BlockId> finished;
      progress.GetFinishedBlock(finished);
      std::vector<int> ids;
      for (BlockId id : finished) ids.push_back(id.Value());
      const std::string key = progress.FileMD5();
      // A download with no key or no finished block is neither put into the map nor announced.
      if (!key.empty() && !ids.empty()) {
        // Named with the working suffix, so ReadSharedFile serves it through the task's reader or,
        // once finished, from the completed file.
        SetFilename(key, base + kWorkingSuffix);
        ShareResource(key, ids);
      }
    }
    for (const std::string& name : complete) {
      if (HelpersStopping()) {
        LogEvent("[INFO]: Share resource service thread exit as request!");
        return;
      }
      // The key is the file's MD5, read in full; a file whose hash fails or that is already full
      // is skipped.
      const std::string key = MD5OfFile(dir + "/" + name);
      if (key.empty() || IsFull(key)) continue;
      // Into the map first: a peer that hears of the file asks for it at once.
      SetFilename(key, name);
      SetFull(key, true);
      ShareResource(key, {});
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Sharing resource service failed:%s", e.what());
  }
  LogEvent("[EVENT]: Sharing resource service is complete!");
}

// ---------------------------------------------------------------------------------
// Queries and announcements

bool CP2PClient::QueryResource(const std::string& fileKey, int blockId,
                               std::vector<PeerRecord>& peers) {
  peers.clear();
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return false;
  }
  platform::UdpSocket socket;
  // A socket of its own per query, so its replies never mix with the main loop's or with other
  // queries'.
  if (!p2p::OpenTimedSocket(socket, kQueryTimeoutMs, bindAddress_)) return false;
  const std::string request = p2p::BuildQueryRsrc(fileKey, blockId);
  std::string answer;
  std::vector<PeerRecord> found;
  int rejected = 0;
  const bool ok = Exchange(socket, request, static_cast<int>(MessageType::kQueryRsrcRes), answer);
  const CP2PMessage message = CP2PMessage::Parse(answer);
  LogEvent("[INFO]:\n%s\n%s", request.c_str(), message.Printable().c_str());
  if (!ok || !p2p::ParseQueryRsrcRes(message, found, rejected)) {
    LogEvent("[EXCEPTION]: Received packet miss parameter!\n%s", message.Printable().c_str());
    return false;
  }
  // Rejected entries are only logged; the peers that parsed are still returned.
  if (rejected > 0) {
    LogEvent("[EXCEPTION]: Received packet miss parameter!\n%s", message.Printable().c_str());
  }
  // Entries equal to this client's public ip:port are dropped, so it never connects to itself.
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

// Announces ids to the server on a fresh socket with the login token.
bool CP2PClient::ShareResource(const std::string& fileKey, const std::vector<int>& ids) {
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return false;
  }
  platform::UdpSocket socket;
  if (!p2p::OpenTimedSocket(socket, kShareTimeoutMs, bindAddress_)) return false;
  std::string token;
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    token = token_;
  }
  std::string answer;
  // The ids enter the map only after the server answered; on failure the map is unchanged.
  if (!Exchange(socket, p2p::BuildShareRsrc(token, fileKey, ids),
                static_cast<int>(MessageType::kShareRsrcRes), answer)) {
    return false;
  }
  // Each call announces only the blocks finished since the last; the peers asking
  // which blocks we hold must hear all of them.
  std::lock_guard<std::mutex> guard(mapMutex_);
  // An unknown key gets an entry without a name here, which IsShared and SharingLoop's
  // re-announcement both ignore.
  SharedFile& entry = sharedFiles_[fileKey];
  // Appended without duplicates in first-seen order: [1,2] then ids {2,3} gives [1,2,3].
  for (int id : ids) {
    if (std::find(entry.finishedIds.begin(), entry.finishedIds.end(), id) ==
        entry.finishedIds.end()) {
      entry.finishedIds.push_back(id);
    }
  }
  return true;
}

bool CP2PClient::SharePartial(const std::string& fileName, const std::string& fileKey,
                              const std::vector<int>& blockIds) {
  // A file already announced as full is not announced block by block.
  if (IsFull(fileKey)) {
    LogTrace("[INFO]: '%s'-'%s' has been shared with full type.", fileName.c_str(),
             fileKey.c_str());
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(mapMutex_);
    SharedFile& entry = sharedFiles_[fileKey];
    // The first name wins; later calls only add ids.
    if (entry.fileName.empty()) entry.fileName = fileName + kWorkingSuffix;
  }
  return ShareResource(fileKey, blockIds);
}

// ---------------------------------------------------------------------------------
// The shared-file map

void CP2PClient::SetFilename(const std::string& fileKey, const std::string& fileName) {
  std::lock_guard<std::mutex> guard(mapMutex_);
  sharedFiles_[fileKey].fileName = fileName;
}

void CP2PClient::SetFull(const std::string& fileKey, bool full) {
  std::lock_guard<std::mutex> guard(mapMutex_);
  sharedFiles_[fileKey].full = full;
}

// An empty reader removes the key's reader; reads of that file then go through the busy files.
void CP2PClient::SetWorkingReader(const std::string& fileKey, WorkingReader reader) {
  std::unique_lock<std::shared_mutex> guard(readersMutex_);
  if (reader) {
    workingReaders_[fileKey] = std::move(reader);
  } else {
    workingReaders_.erase(fileKey);
  }
}

std::string CP2PClient::GetFilename(const std::string& fileKey) const {
  std::lock_guard<std::mutex> guard(mapMutex_);
  auto it = sharedFiles_.find(fileKey);
  return it == sharedFiles_.end() ? "" : it->second.fileName;
}

bool CP2PClient::IsFull(const std::string& fileKey) const {
  std::lock_guard<std::mutex> guard(mapMutex_);
  auto it = sharedFiles_.find(fileKey);
  return it != sharedFiles_.end() && it->second.full;
}

bool CP2PClient::IsShared(const std::string& fileKey) const {
  std::lock_guard<std::mutex> guard(mapMutex_);
  auto it = sharedFiles_.find(fileKey);
  return it != sharedFiles_.end() && !it->second.fileName.empty();
}

std::vector<int> CP2PClient::GetFinishedIds(const std::string& fileKey) const {
  std::lock_guard<std::mutex> guard(mapMutex_);
  auto it = sharedFiles_.find(fileKey);
  return it == sharedFiles_.end() ? std::vector<int>{} : it->second.finishedIds;
}

void CP2PClient::SetFinishedIds(const std::string& fileKey, const std::vector<int>& ids) {
  std::lock_guard<std::mutex> guard(mapMutex_);
  // Replaces the whole list, unlike ShareResource, which adds to it.
  sharedFiles_[fileKey].finishedIds = ids;
}

// ---------------------------------------------------------------------------------
// Sessions and the shared read

std::unique_ptr<CP2PSessionOnUDP> CP2PClient::GetSession(const PeerRecord& peer) {
  if (!started_.load()) {
    LogEvent("[ERROR]: P2P service has not been startup!");
    return nullptr;
  }
  // Outgoing sessions are not kept in acceptServices_; the caller owns the session.
  auto session = std::make_unique<CP2PSessionOnUDP>(*this, peer, /*acceptMode=*/false);
  // Bind, hole punch and connect, in that order; any failing step destroys the session and yields
  // null.
  if (!session->Bind() || !session->MakeHole() || !session->Connect()) return nullptr;
  return session;
}

size_t CP2PClient::AcceptServiceCount() {
  std::lock_guard<std::mutex> guard(acceptMutex_);
  // Counts only running sessions; stopped ones stay in the map until the next hole request prunes
  // them.
  return static_cast<size_t>(
      std::count_if(acceptServices_.begin(), acceptServices_.end(),
                    [](const auto& entry) { return entry.second->Running(); }));
}

int64_t CP2PClient::ReadSharedFile(const std::string& fileKey, int64_t offset, char* destination,
                                   int64_t length) {
  // Only a name this engine put into the map is opened; nothing from the datagram
  // becomes part of a path.
  std::string name = GetFilename(fileKey);
  if (name.empty()) {
    LogEvent("[ERROR]: Can not find shared file('%s').", fileKey.c_str());
    return -1;
  }
  const std::string dir = DownloadDir();
  // A name with a slash or a dot entry is refused, so the path stays inside the download folder.
  if (dir.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
  std::string path = dir + "/" + name;
  if (EndsWith(name, kWorkingSuffix)) {
    // A working file that exists without a registered reader falls through to the busy-file read
    // below.
    if (platform::FileExists(path)) {
      // While the task runs, its own reads serve committed blocks only.
      std::shared_lock<std::shared_mutex> readers(readersMutex_);
      auto reader = workingReaders_.find(fileKey);
      if (reader != workingReaders_.end()) return reader->second(offset, destination, length);
    } else {
      // The download finished meanwhile: its working file became the completed one.
      name.resize(name.size() - (sizeof(kWorkingSuffix) - 1));
      path = dir + "/" + name;
    }
  }
  const std::optional<uint64_t> size = platform::FileSize(path);
  // A missing or empty file reads as -1, not 0.
  if (!size || *size == 0) return -1;
  // The busy files share the task's own mapping and never close it under the read.
  // Both kinds are only opened when they exist: a read never creates a file.
  return CBusyFiles::Instance().Read(path, static_cast<int64_t>(*size), offset, destination,
                                     length);
}
