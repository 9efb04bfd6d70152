#include "p2sp/peer_updating_srv.h"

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
  server.speed = PeerRecord::kServerSpeed;
  sortedPeers_.Insert(server);
}
