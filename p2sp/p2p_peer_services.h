// The peer work of one download task over the P2P client: the "peer-updating" thread
// asks the P2P server every 10 s (sooner when a download thread has no source) who
// holds the blocks handed out next and a stretch of the blocks nobody is known to
// hold (and each second who holds the blocks it fetches from servers), and queues new
// peers; the "peer-testing" thread connects to each queued peer, measures it, learns
// which blocks it holds, ranks it and gives the task more download threads for it, or
// black-lists it when it cannot be reached.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "p2sp/peer_updating_srv.h"

class CP2PClient;

class CP2PPeerServices : public IPeerServices {
 public:
  static constexpr uint32_t kUpdateIntervalMs = 10000;
  // When a download thread finds no source, the P2P server is asked again this soon
  // after the last look instead of at the next interval: in a swarm the peers' blocks
  // change by the second, and a thread without a source waits.
  static constexpr uint32_t kWantedUpdateGapMs = 2000;
  static constexpr uint32_t kIdleMs = 3000;
  // Download threads a newly ranked peer brings, as a server URL brings two: each
  // reads its own block over its own window of requests.
  static constexpr int kThreadsPerPeer = 2;
  // Blocks nobody is known to hold that one look asks about, besides the ten handed
  // out next: a look of about one round trip each to the P2P server.
  static constexpr int kUnknownQueriesPerLook = 24;
  // Between two looks, the blocks this client is fetching that no peer is known to
  // hold (a server sends them) are asked about this often: a peer that gets one first
  // takes over the rest, and the servers' line goes to blocks nobody has.
  static constexpr uint32_t kFetchLookMs = 1000;

  // `client`: the P2P client to use (it outlives this object); null: the process's.
  explicit CP2PPeerServices(CP2PClient* client = nullptr) : client_(client) {}
  ~CP2PPeerServices() override;

  bool Start(CPeerUpdatingSrv& owner) override;
  void Stop(CPeerUpdatingSrv& owner) override;
  std::unique_ptr<INetSession> OpenPeerSession(const PeerRecord& peer) override;
  void SourcesWanted() override;

 private:
  CP2PClient* Client();
  void UpdatingLoop(CPeerUpdatingSrv& owner);
  void TestingLoop(CPeerUpdatingSrv& owner);
  void UpdateOnce(CPeerUpdatingSrv& owner, CP2PClient& client);
  // Asks the P2P server who holds the block and files what it says: a ranked peer
  // learns the block, a new one waits for its test.
  void QueryBlock(CPeerUpdatingSrv& owner, CP2PClient& client, const std::string& fileKey,
                  BlockId blockId);
  void TestPeer(CPeerUpdatingSrv& owner, CP2PClient& client, PeerRecord peer);
  // Sleeps up to `ms`, or until `*orWhen` (guarded by mutex_) is set; false once the
  // owner asked to stop.
  bool Pause(CPeerUpdatingSrv& owner, uint32_t ms, const bool* orWhen = nullptr);
  // Sleeps until the next look at the P2P server is due, asking about the blocks being
  // fetched from servers meanwhile; false once the owner asked to stop.
  bool PauseUntilUpdate(CPeerUpdatingSrv& owner, CP2PClient& client);
  void LookAtBlocksBeingFetched(CPeerUpdatingSrv& owner, CP2PClient& client);
  bool Done(CPeerUpdatingSrv& owner);

  CP2PClient* client_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Written under mutex_ (the threads wait on wake_ for it); atomic so that a hole
  // punch or connect under way (the tester's, or a download thread's) reads it as its
  // stop flag and ends at once instead of waiting out its tries.
  std::atomic<bool> stopping_{false};
  bool sourcesWanted_ = false;  // under mutex_
  std::thread updatingThread_;
  std::thread testingThread_;
  BlockId lastUnknownAsked_;  // the updating thread's own: where the next look goes on
};
