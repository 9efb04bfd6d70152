/*
 * Runs two threads for a task's peer-updating service: the updating thread asks the P2P server who
 * holds blocks and queues newly named peers in the unhandled list, and the testing thread pops
 * those peers, punches a session to each, measures it and ranks it in the sorted list or puts it
 * in the black list. Both threads share mutex_ and wake_, which guard stopping_ and
 * sourcesWanted_, so that Stop, SourcesWanted and a newly queued peer each wake a waiting thread
 * at once. Start clears stopping_ before the threads begin, and Stop and the destructor join both
 * threads.
 */
#include "p2sp/p2p_peer_services.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/log4c.h"
#include "common/named_thread.h"
#include "p2p/client.h"
#include "p2p/session_on_udp.h"
#include "p2sp/shared_file_store.h"
#include "p2sp/task_progress.h"
#include "platform/process.h"

// stopping_ is set under mutex_ before the notify, so a thread about to wait sees it in its
// predicate and cannot sleep through the stop.
CP2PPeerServices::~CP2PPeerServices() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (updatingThread_.joinable()) updatingThread_.join();
  if (testingThread_.joinable()) testingThread_.join();
}

// Falls back to the process-wide client, which can be null; every caller checks for null before
// use.
CP2PClient* CP2PPeerServices::Client() {
  return client_ != nullptr ? client_ : CP2PClient::CreateP2PClientInstance(CSharedFileStore::Instance());
}

// stopping_ is cleared first so a stopped service can start again; if the second thread fails,
// Stop ends and joins the first.
bool CP2PPeerServices::Start(CPeerUpdatingSrv& owner) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
  }
  if (!StartNamedThread("peer-updating", [this, &owner] { UpdatingLoop(owner); },
                        updatingThread_) ||
      !StartNamedThread("peer-testing", [this, &owner] { TestingLoop(owner); }, testingThread_)) {
    Stop(owner);
    return false;
  }
  return true;
}

void CP2PPeerServices::Stop(CPeerUpdatingSrv&) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A query or a peer test under way ends within its socket time-outs.
  if (updatingThread_.joinable()) updatingThread_.join();
  if (testingThread_.joinable()) testingThread_.join();
}

// Waits up to `ms`, waking early on a stop, on the owner's stop request or when *orWhen turns true
// (read under mutex_). True means carry on, both after the time-out and after an orWhen wake.
bool CP2PPeerServices::Pause(CPeerUpdatingSrv& owner, uint32_t ms, const bool* orWhen) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return stopping_ || owner.StopRequested() || (orWhen != nullptr && *orWhen);
  });
  return !stopping_ && !owner.StopRequested();
}

// Spaces full updates kUpdateIntervalMs apart, looking at the blocks being fetched after each step
// of at most kFetchLookMs; it returns true early only for a SourcesWanted call seen once
// kWantedUpdateGapMs has passed.
bool CP2PPeerServices::PauseUntilUpdate(CPeerUpdatingSrv& owner, CP2PClient& client) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Cleared here so only a request made during this wait can end it early.
    sourcesWanted_ = false;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&start] {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  };
  for (uint32_t elapsed = 0; elapsed < kUpdateIntervalMs; elapsed = since()) {
    // No earlier than the gap, even when wanted at once: each look asks the P2P server
    // once per waiting block.
    const bool wantedCounts = elapsed >= kWantedUpdateGapMs;
    // The last step is cut to what is left, so the whole wait never runs past the interval.
    const uint32_t step = std::min(kFetchLookMs, kUpdateIntervalMs - elapsed);
    if (!Pause(owner, step, wantedCounts ? &sourcesWanted_ : nullptr)) return false;
    if (wantedCounts) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (sourcesWanted_) return true;
    }
    LookAtBlocksBeingFetched(owner, client);
  }
  return true;
}

// Only blocks under download that no known peer holds are asked about; a stop or a finished task
// ends the look between queries.
void CP2PPeerServices::LookAtBlocksBeingFetched(CPeerUpdatingSrv& owner, CP2PClient& client) {
  CP2SPTaskProgress& progress = *owner.Progress();
  const BlockFlags held = owner.BlocksPeersHold();
  const std::string fileKey = progress.FileMD5();
  for (BlockId id : progress.BlocksBeingDownloaded()) {
    if (Done(owner)) return;
    if (!held.Get(id)) QueryBlock(owner, client, fileKey, id);
  }
}

// The wake only counts once PauseUntilUpdate's gap has passed; before that the flag just waits.
void CP2PPeerServices::SourcesWanted() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sourcesWanted_ = true;
  }
  wake_.notify_all();
}

bool CP2PPeerServices::Done(CPeerUpdatingSrv& owner) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return true;
  }
  // A finished task also counts as done, so both threads end once every block is in.
  return owner.StopRequested() || owner.Progress()->IsFinished();
}

std::unique_ptr<INetSession> CP2PPeerServices::OpenPeerSession(const PeerRecord& peer) {
  CP2PClient* client = Client();
  if (client == nullptr) return nullptr;
  // stopping_ is handed over so a hole punch can end when the service stops.
  return client->GetSession(peer, &stopping_);
}

void CP2PPeerServices::UpdatingLoop(CPeerUpdatingSrv& owner) {
  try {
    while (!Done(owner)) {
      CP2PClient* client = Client();
      // No client, or a login that failed: try again after kIdleMs.
      if (client == nullptr || !client->StartService()) {
        if (!Pause(owner, kIdleMs)) break;
        continue;
      }
      UpdateOnce(owner, *client);
      if (!PauseUntilUpdate(owner, *client)) break;
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Peer updating failed:%s", e.what());
  }
  LogEvent("[INFO]: Thread(0x%x) for peer updating will exit as request!",
           platform::CurrentThreadId());
}

void CP2PPeerServices::UpdateOnce(CPeerUpdatingSrv& owner, CP2PClient& client) {
  CP2SPTaskProgress& progress = *owner.Progress();
  std::vector<BlockRecord> blocks;
  // Blocks in the ready queue are asked first and marked in `asked` so the second pass skips them.
  progress.CopyReadyQueue(blocks);
  const std::string fileKey = progress.FileMD5();
  BlockFlags asked;
  for (const BlockRecord& block : blocks) {
    if (Done(owner)) return;
    QueryBlock(owner, client, fileKey, block.blockId);
    asked.Set(block.blockId);
  }
  // Then blocks nobody is known to hold, a different stretch each time: the blocks
  // handed out next are a few of many, and a peer found for any block tells its whole
  // list at its test. Without this a client reading from the servers learns of peers
  // only for the blocks it is about to take, which nobody may have yet.
  const BlockFlags held = owner.BlocksPeersHold();
  std::vector<BlockId> unknown;
  for (BlockId id : progress.UnfinishedBlocks()) {
    if (!held.Get(id) && !asked.Get(id)) unknown.push_back(id);
  }
  if (unknown.empty()) return;
  // upper_bound relies on the ids being ascending. With unknown ids 2, 5, 9, 12 and
  // lastUnknownAsked_ 5, `from` is 9 and the rotation gives 9, 12, 2, 5; a limit of 2 asks 9 and
  // 12, and the next look, finding nothing past 12, starts again at 2.
  auto from = std::upper_bound(unknown.begin(), unknown.end(), lastUnknownAsked_);
  std::rotate(unknown.begin(), from, unknown.end());
  if (unknown.size() > static_cast<size_t>(kUnknownQueriesPerLook)) {
    unknown.resize(static_cast<size_t>(kUnknownQueriesPerLook));
  }
  for (BlockId id : unknown) {
    if (Done(owner)) return;
    QueryBlock(owner, client, fileKey, id);
    // Updated after each query, so a stop partway leaves the next look starting after the last
    // block asked.
    lastUnknownAsked_ = id;
  }
}

// A peer already tested or already queued only gains the block; an unknown peer is queued with the
// block added to its ids.
void CP2PPeerServices::QueryBlock(CPeerUpdatingSrv& owner, CP2PClient& client,
                                  const std::string& fileKey, BlockId blockId) {
  std::vector<PeerRecord> peers;
  if (!client.QueryResource(fileKey, blockId, peers)) {
    LogTrace("[Info]: Query resource by P2P server failed!");
    return;
  }
  LogTrace("[INFO]: Found %d peers from P2P server!", static_cast<int>(peers.size()));
  for (PeerRecord& peer : peers) {
    const std::string where = peer.PublicAddress();
    if (owner.SortedPeers().AddBlock(peer, blockId)) {
      LogTrace("[INFO]: Peer '%s' for block-%d has been tested!", where.c_str(), blockId.Value());
    } else if (owner.UnhandledPeers().AddBlock(peer, blockId)) {
      LogTrace("[INFO]: Peer '%s' for block-%d exists in unhandled peer list!", where.c_str(),
               blockId.Value());
    } else {
      LogTrace("[INFO]: Add new peer '%s' for block-%d to unhandled peer list!", where.c_str(),
               blockId.Value());
      peer.finishedIds.push_back(blockId);
      owner.UnhandledPeers().Add(peer);
      {
        // Taking and dropping mutex_ before the notify means the tester, which checks the list
        // under mutex_, either sees the peer or is already waiting when woken.
        std::lock_guard<std::mutex> guard(mutex_);  // so the tester cannot miss it
      }
      wake_.notify_all();
    }
  }
}

void CP2PPeerServices::TestingLoop(CPeerUpdatingSrv& owner) {
  try {
    while (!Done(owner)) {
      if (owner.UnhandledPeers().IsEmpty()) {
        // Woken as soon as the updating thread queues a peer: a new peer is worth
        // more the sooner it serves.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(kIdleMs), [&] {
          return stopping_ || owner.StopRequested() || !owner.UnhandledPeers().IsEmpty();
        });
        continue;
      }
      PeerRecord peer;
      // Another popper can empty the list between the check and the pop; the loop then pauses and
      // tries again.
      if (!owner.UnhandledPeers().Pop(peer)) {
        LogEvent("[EXCEPTION]: Pop unhandled peer list failed,but peer list is not empty!");
        if (!Pause(owner, kIdleMs)) break;
        continue;
      }
      CP2PClient* client = Client();
      if (client != nullptr) TestPeer(owner, *client, std::move(peer));
    }
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Peer testing failed:%s", e.what());
  }
  LogEvent("[INFO]: Thread(0x%x) for peer testing will exit as request!",
           platform::CurrentThreadId());
}

void CP2PPeerServices::TestPeer(CPeerUpdatingSrv& owner, CP2PClient& client, PeerRecord peer) {
  const std::string where = peer.Describe();
  if (owner.SortedPeers().Contains(peer)) {
    LogEvent("[INFO]: Peer '%s' has been tested!", where.c_str());
    return;
  }
  if (owner.BlackPeers().Contains(peer)) {
    LogEvent("[INFO]: Peer '%s' is in black list!", where.c_str());
    return;
  }
  // Servers skip the session and speed test.
  if (peer.IsServer()) {
    // Servers are ranked when the task starts; one that comes this way is ranked
    // the same.
    peer.speed = PeerRecord::kServerSpeed;
    owner.SortedPeers().Insert(peer);
    return;
  }
  std::unique_ptr<CP2PSessionOnUDP> session = client.GetSession(peer, &stopping_);
  // A punch cut short by a stop says nothing of the peer: a later run may try it.
  if (!session && stopping_.load()) return;
  if (!session) {
    LogEvent("[EVENT]: Add peer -- '%s' to black list!", where.c_str());
    owner.BlackPeers().Add(peer);
    return;
  }
  // A peer sharing this client's public IP gets a fixed speed instead of a measured one.
  const int speed = peer.ResolveSamePublicIp(client.PublicIp()) ? PeerRecord::kSameAddressSpeed
                                                                : session->TestSpeed();
  // A peer with no usable speed is dropped without blacklisting, so the server may name it again
  // and it is tested anew.
  if (speed < 1) return;
  bool full = false;
  std::vector<BlockId> ids;
  // If the query fails, the peer keeps the block ids the server gave; when it reports the whole
  // file, its id list is left as it was.
  if (session->QueryFinishedBlocks(owner.Progress()->FileMD5(), full, ids)) {
    peer.whole = full;
    if (!full) {
      peer.finishedIds.clear();
      peer.finishedIds = ids;
    }
  }
  peer.speed = speed;
  owner.SortedPeers().Insert(peer);
  if (owner.Task() != nullptr) {
    // Each ranked peer adds kThreadsPerPeer download threads to the task, when there is one.
    for (int i = 0; i < kThreadsPerPeer; ++i) owner.Task()->AddPeerThread();
  }
  LogEvent("[EVENT]: Add new valid peer '%s'!", where.c_str());
}
