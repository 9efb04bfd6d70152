/*
 * Keeps the task's lists of sources, each guarded by its own mutex_. FindLocked, the lookup every
 * member shares, expects that mutex to be held already. The sorted list keeps records fastest
 * first and hands out one source per block, counting the threads on each record in `reference`. A
 * record is counted up by SelectForBlock and counted down by Release, and RecordThroughput moves a
 * record when its measured speed changes. The unhandled list hands peers back last in, first out,
 * and the black list only collects them.
 */
#include "p2sp/peer_list.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/log4c.h"
#include "common/text.h"

namespace {

// Whether `peer` may take one more thread for the block. Its list's mutex is held.
bool MayServe(const PeerRecord& peer, BlockId blockId) {
  // Only logs why a peer might be refused; the answer comes from CouldServe alone, and servers are
  // never logged.
  LogTrace("[INFO]: Reference is %d.", peer.reference);
  if (!peer.IsServer()) {
    if (peer.reference >= PeerRecord::kPeerReferenceLimit) {
      LogTrace("[INFO]: Peer-'%s:%d' reference is full(%d)!", peer.publicIp.c_str(),
               peer.publicPort, peer.reference);
    } else if (peer.whole) {
      LogTrace("[INFO]: Peer-'%s:%d' reference is not full(%d)!", peer.publicIp.c_str(),
               peer.publicPort, peer.reference);
    } else if (peer.finishedIds.empty()) {
      LogTrace("[INFO]: Peer-'%s:%d' has not finished block!", peer.publicIp.c_str(),
               peer.publicPort);
    }
  }
  return CSortedPeerList::CouldServe(peer, blockId);
}

}  // namespace

// ---------------------------------------------------------------------------------

std::vector<PeerRecord>::const_iterator CPeerList::FindLocked(const PeerRecord& peer) const {
  // Matches by SamePeer and yields the first such record, or end() when there is none.
  return std::find_if(peers_.begin(), peers_.end(),
                      [&](const PeerRecord& record) { return record.SamePeer(peer); });
}

std::vector<PeerRecord>::iterator CPeerList::FindLocked(const PeerRecord& peer) {
  // Reuses the const search and turns its const iterator into a mutable one by its distance from
  // the start.
  return peers_.begin() + (std::as_const(*this).FindLocked(peer) - peers_.cbegin());
}

bool CPeerList::Contains(const PeerRecord& peer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(peer) != peers_.end();
}

bool CPeerList::IsEmpty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.empty();
}

size_t CPeerList::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.size();
}

// A copy taken under the lock, so a caller can walk it without holding the mutex.
std::vector<PeerRecord> CPeerList::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_;
}

bool CPeerList::AddBlock(const PeerRecord& peer, BlockId blockId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matches by public address alone, unlike FindLocked, so an announcement from a peer whose local
  // address changed still finds its record.
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const PeerRecord& record) { return record.SamePublicAddress(peer); });
  if (it == peers_.end()) return false;
  // The new local address replaces the old, and samePublicIpKnown is cleared because it no longer
  // describes this record.
  if (!it->SameLocalAddress(peer)) {
    it->localIp = peer.localIp;
    it->localPort = peer.localPort;
    it->samePublicIpKnown = false;
  }
  // A whole peer holds every block already, so no id is recorded, yet the block still counts as
  // accepted.
  if (it->whole) {
    LogTrace("[INFO]: Peer-'%s:%d' is full shared!", it->publicIp.c_str(), it->publicPort);
    return true;
  }
  // Keeps finishedIds free of duplicates.
  if (!it->Holds(blockId)) it->finishedIds.push_back(blockId);
  return true;
}

void CPeerList::MarkBlocks(BlockFlags& held,
                           const std::function<bool(const PeerRecord&)>& counts) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PeerRecord& peer : peers_) {
    if (!counts(peer)) continue;
    // Servers and whole peers mark every block; their finishedIds are set as well, which changes
    // nothing.
    if (peer.IsServer() || peer.whole) held.SetEvery();
    for (BlockId id : peer.finishedIds) held.Set(id);
  }
}

// ---------------------------------------------------------------------------------

void CSortedPeerList::Insert(const PeerRecord& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Goes before the first record that is not faster, so a newcomer leads its equals: inserting 5
  // into 9,5,2 gives 9,5(new),5,2.
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const PeerRecord& record) { return record.speed <= peer.speed; });
  peers_.insert(it, peer);
}

bool CSortedPeerList::SelectForBlock(BlockId blockId, PeerRecord& peer,
                                     const PeerRecord* preferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (peers_.empty()) {
    LogEvent("[ERROR]: There is no valid peer!");
    return false;
  }
  PeerRecord* chosen = nullptr;
  // Records are in speed order, so this is the fastest record with room that holds the block.
  for (PeerRecord& record : peers_) {
    if (MayServe(record, blockId)) {
      chosen = &record;
      break;
    }
  }
  // `preferred` wins only when the fastest choice is at most kPreferredMargin times its speed. If
  // `preferred` may serve, the loop found some record, so `chosen` is not null here.
  if (preferred != nullptr) {
    auto it = FindLocked(*preferred);
    if (it != peers_.end() && &*it != chosen && MayServe(*it, blockId) &&
        static_cast<double>(chosen->speed) <= kPreferredMargin * static_cast<double>(it->speed)) {
      chosen = &*it;
    }
  }
  if (chosen == nullptr) return false;
  // Counted before the copy, so the caller's record shows its own thread; Release must follow for
  // each success.
  ++chosen->reference;
  peer = *chosen;
  return true;
}

bool CSortedPeerList::HasRoom(const PeerRecord& peer) {
  // Servers and peers have separate thread limits.
  const int limit =
      peer.IsServer() ? PeerRecord::kServerReferenceLimit : PeerRecord::kPeerReferenceLimit;
  return peer.reference < limit;
}

bool CSortedPeerList::CouldServe(const PeerRecord& peer, BlockId blockId) {
  return HasRoom(peer) && peer.Holds(blockId);
}

bool CSortedPeerList::FasterPeerMayServe(BlockId blockId, const PeerRecord& source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = FindLocked(source);
  // A source no longer listed has no faster rival.
  if (it == peers_.end()) return false;
  // True when some peer, never a server, is faster than kPreferredMargin times the source and
  // could take the block now.
  const double bar = kPreferredMargin * static_cast<double>(it->speed);
  return std::any_of(peers_.begin(), peers_.end(), [&](const PeerRecord& record) {
    return !record.IsServer() && static_cast<double>(record.speed) > bar &&
           CouldServe(record, blockId);
  });
}

void CSortedPeerList::Release(const PeerRecord& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = FindLocked(peer);
  if (it == peers_.end()) return;
  // A record removed and added again starts from no threads; a late release from
  // before must not push it below that.
  if (it->reference > 0) --it->reference;
}

void CSortedPeerList::Remove(const PeerRecord& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = FindLocked(peer);
  if (it != peers_.end()) peers_.erase(it);
}

void CSortedPeerList::SetBlocks(const PeerRecord& peer, const std::vector<BlockId>& blockIds) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = FindLocked(peer);
  if (it == peers_.end()) return;
  it->finishedIds = blockIds;
}

void CSortedPeerList::SetWhole(const PeerRecord& peer, bool whole) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = FindLocked(peer);
  if (it == peers_.end()) return;
  it->whole = whole;
}

void CSortedPeerList::RecordThroughput(const PeerRecord& peer, int64_t bytesPerSecond) {
  // Non-positive readings are ignored and leave the speed as it was.
  if (bytesPerSecond <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = FindLocked(peer);
  if (it == peers_.end()) return;
  // Clamped because speed is an int.
  const int64_t seen = std::min<int64_t>(bytesPerSecond, INT32_MAX);
  if (!it->speedMeasured) {
    it->speed = static_cast<int>(seen);
    it->speedMeasured = true;
  } else {
    // The new reading weighs a quarter: 1000 then 2000 gives (3000 + 2000) / 4 = 1250. The first
    // reading replaces the initial speed outright.
    it->speed = static_cast<int>((3 * static_cast<int64_t>(it->speed) + seen) / 4);
  }
  // The others keep their order: only the changed record moves.
  PeerRecord moved = std::move(*it);
  peers_.erase(it);
  auto place = std::find_if(peers_.begin(), peers_.end(),
                            [&](const PeerRecord& record) { return record.speed <= moved.speed; });
  peers_.insert(place, std::move(moved));
}

// ---------------------------------------------------------------------------------

void CUnhandledPeerList::Add(const PeerRecord& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  peers_.push_back(peer);
}

bool CUnhandledPeerList::Pop(PeerRecord& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (peers_.empty()) return false;
  // Takes the peer added last.
  peer = std::move(peers_.back());
  peers_.pop_back();
  return true;
}

void CBlackPeerList::Add(const PeerRecord& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  peers_.push_back(peer);
}
