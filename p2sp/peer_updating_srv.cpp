/*
 * Keeps a task's source rankings, removes sources whose blocks fail their check, and hands peer
 * work to the plugged-in services. Start and Stop bracket that work around stopFlag_, which the
 * services read through StopRequested, and the destructor calls Stop so the work ends before the
 * lists it fills go away. Bad-block counts and the dropped-server set share badBlocksMutex_, which
 * is released before any source list's mutex is taken, so the two are never held together.
 */
#include "p2sp/peer_updating_srv.h"

#include "common/log4c.h"
#include "netsession/net_session.h"

// The default answer: CNoPeerServices inherits it, so without real services every peer session
// request yields null.
std::unique_ptr<INetSession> IPeerServices::OpenPeerSession(const PeerRecord&) {
  return nullptr;
}

// A null `services` becomes CNoPeerServices, so services_ is never null once constructed.
CPeerUpdatingSrv::CPeerUpdatingSrv(IPeerTaskHost* task, CP2SPTaskProgress* progress,
                                   std::unique_ptr<IPeerServices> services)
    : progress_(progress),
      services_(services ? std::move(services) : std::make_unique<CNoPeerServices>()),
      task_(task) {}

CPeerUpdatingSrv::~CPeerUpdatingSrv() {
  Stop();
}

bool CPeerUpdatingSrv::Start() {
  if (running_) return true;
  // Cleared before the services start, since their work may check StopRequested at once; set back
  // on failure so a failed start reads as stopped.
  stopFlag_.store(false);
  if (!services_->Start(*this)) {
    stopFlag_.store(true);
    return false;
  }
  running_ = true;
  return true;
}

void CPeerUpdatingSrv::Stop() {
  stopFlag_.store(true);
  if (!running_) return;
  services_->Stop(*this);
  running_ = false;
}

void CPeerUpdatingSrv::AddServer(const std::string& url) {
  PeerRecord server = PeerRecord::FromUrl(url);
  // The fixed rank holds only until RecordThroughput replaces it with the mean speed of the
  // server's reads.
  server.speed = PeerRecord::kServerSpeed;
  sortedPeers_.Insert(server);
}

BlockFlags CPeerUpdatingSrv::BlocksPeersHold() const {
  BlockFlags held;
  sortedPeers_.MarkPeerBlocks(held);
  unhandledPeers_.MarkPeerBlocks(held);
  return held;
}

void CPeerUpdatingSrv::SourcesWanted() {
  if (services_) services_->SourcesWanted();
}

std::unique_ptr<INetSession> CPeerUpdatingSrv::OpenPeerSession(const PeerRecord& peer) {
  return services_->OpenPeerSession(peer);
}

void CPeerUpdatingSrv::ReportBadBlock(const PeerRecord& peer) {
  if (peer.IsServer()) {
    int failures = 0;
    {
      std::lock_guard<std::mutex> guard(badBlocksMutex_);
      // Keyed by URL and cleared by ReportGoodBlock, so only a run counts: bad, bad, good, bad
      // leaves 1, and the third failure in a row drops the server.
      failures = ++badBlocks_[peer.url];
    }
    // DropServer is called after the guard is released, since it takes badBlocksMutex_ itself.
    if (failures >= kMaxServerBadBlocks) DropServer(peer.url, "its blocks keep failing their MD5 check");
    return;
  }
  sortedPeers_.Remove(peer);
  int failures = 0;
  {
    std::lock_guard<std::mutex> guard(badBlocksMutex_);
    // A peer is keyed by public address plus local address and port, so two clients behind one
    // public address count apart; nothing resets these counts.
    failures = ++badBlocks_[peer.PublicAddress() + ";" + peer.localIp + ":" +
                            std::to_string(peer.localPort)];
  }
  if (failures >= 2 && !blackPeers_.Contains(peer)) {
    LogEvent("[EVENT]: Add peer -- '%s' to black list!", peer.PublicAddress().c_str());
    blackPeers_.Add(peer);
  }
}

void CPeerUpdatingSrv::ReportGoodBlock(const PeerRecord& peer) {
  if (!peer.IsServer()) return;
  std::lock_guard<std::mutex> guard(badBlocksMutex_);
  badBlocks_.erase(peer.url);
}

void CPeerUpdatingSrv::DropServer(const std::string& url, const char* why) {
  {
    std::lock_guard<std::mutex> guard(badBlocksMutex_);
    // insert fails for a URL already dropped, so a repeat call neither removes nor logs again.
    if (!droppedServers_.insert(url).second) return;
  }
  sortedPeers_.Remove(PeerRecord::FromUrl(url));
  LogEvent("[ERROR]: Server '%s' is dropped from this download: %s.", url.c_str(), why);
}

bool CPeerUpdatingSrv::ServerDropped(const std::string& url) const {
  std::lock_guard<std::mutex> guard(badBlocksMutex_);
  return droppedServers_.count(url) != 0;
}
