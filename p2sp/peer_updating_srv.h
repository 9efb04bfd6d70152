// The owner of a task's source lists. It ranks the download servers from the start;
// the work that fills the lists with peers (asking the P2P server who holds the
// waiting blocks, testing each new peer) needs the P2P client and is plugged in
// through IPeerServices. Until it is, no peer is ever found and the task downloads
// from its servers alone.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "netsession/net_session.h"
#include "p2sp/peer_list.h"

class CP2SPTaskProgress;
class CPeerUpdatingSrv;

// What the peer services ask of the task that owns them.
class IPeerTaskHost {
 public:
  virtual ~IPeerTaskHost() = default;
  // A newly accepted peer: start one more download thread for it (the task keeps
  // its own limit).
  virtual void AddPeerThread() = 0;
};

// The peer-updating and peer-testing work of one task.
class IPeerServices {
 public:
  virtual ~IPeerServices() = default;
  // Starts the work for `owner`; it runs until owner.StopRequested() or the file is
  // finished. False when it cannot start.
  virtual bool Start(CPeerUpdatingSrv& owner) = 0;
  // Called after the stop flag is set: waits (bounded) for the work to end.
  virtual void Stop(CPeerUpdatingSrv& owner) = 0;
  // A session that reads blocks from the peer `peer`; null when none can be opened.
  virtual std::unique_ptr<INetSession> OpenPeerSession(const PeerRecord& peer);
  // A download thread found no source for its block: who holds what may have changed
  // since the last look, so the next look may come early.
  virtual void SourcesWanted() {}
};

// Finds nobody.
class CNoPeerServices : public IPeerServices {
 public:
  bool Start(CPeerUpdatingSrv&) override { return true; }
  void Stop(CPeerUpdatingSrv&) override {}
};

class CPeerUpdatingSrv {
 public:
  // `task` and `progress` belong to the caller and outlive this object. Without
  // `services` no peer work runs.
  CPeerUpdatingSrv(IPeerTaskHost* task, CP2SPTaskProgress* progress,
                   std::unique_ptr<IPeerServices> services = nullptr);
  ~CPeerUpdatingSrv();  // stops
  CPeerUpdatingSrv(const CPeerUpdatingSrv&) = delete;
  CPeerUpdatingSrv& operator=(const CPeerUpdatingSrv&) = delete;

  // Clears the stop flag and starts the peer work; true at once when running.
  bool Start();
  // Sets the stop flag and waits for the peer work to end. Harmless when stopped.
  void Stop();
  bool StopRequested() const { return stopFlag_.load(); }

  // Ranks a download server at the fixed server speed.
  void AddServer(const std::string& url);
  // A session to a ranked peer (through the peer services); null when none opens.
  std::unique_ptr<INetSession> OpenPeerSession(const PeerRecord& peer);
  // A thread found no source for its block (passed on to the peer services).
  void SourcesWanted();
  // A block the peer delivered failed its MD5 check: the peer leaves the ranking, and
  // on its second such failure in this task it is black-listed for good. A download
  // server is dropped for the task (see DropServer) after kMaxServerBadBlocks failed
  // blocks in a row.
  void ReportBadBlock(const PeerRecord& peer);
  // A block the source delivered passed its check: a server's run of failures ends.
  void ReportGoodBlock(const PeerRecord& peer);
  static constexpr int kMaxServerBadBlocks = 3;
  // The server can never serve this task (it ignores ranges, or keeps sending wrong
  // blocks): it leaves the ranking and is never put back. Logged once.
  void DropServer(const std::string& url, const char* why);
  bool ServerDropped(const std::string& url) const;

  // The blocks some peer is known to hold: a ranked peer, or one the P2P server named
  // that waits for its test (download servers are left out).
  BlockFlags BlocksPeersHold() const;

  CP2SPTaskProgress* Progress() const { return progress_; }
  IPeerTaskHost* Task() const { return task_; }
  CSortedPeerList& SortedPeers() { return sortedPeers_; }
  CUnhandledPeerList& UnhandledPeers() { return unhandledPeers_; }
  CBlackPeerList& BlackPeers() { return blackPeers_; }

 private:
  CP2SPTaskProgress* progress_;
  std::atomic<bool> stopFlag_{true};
  CUnhandledPeerList unhandledPeers_;
  CBlackPeerList blackPeers_;
  CSortedPeerList sortedPeers_;
  std::unique_ptr<IPeerServices> services_;
  IPeerTaskHost* task_;
  mutable std::mutex badBlocksMutex_;
  std::map<std::string, int> badBlocks_;  // peer -> failed checks (a server: in a row)
  std::set<std::string> droppedServers_;  // under badBlocksMutex_
  bool running_ = false;  // Start and Stop come from the task's controlling thread
};
