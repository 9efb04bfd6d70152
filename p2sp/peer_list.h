// The sources a download task reads blocks from: download servers and other clients
// (peers), each described by a peer record, kept in lists each guarded by its own
// mutex (the design's names are in the comments). The sorted list ranks sources by
// measured speed; the task takes the first that may serve a block. Every operation
// takes its list's mutex, which also guards the fields of the records the list holds
// (the design's "PEER_ACCESS": callers only ever get copies); none calls out while
// holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/block_flags.h"
#include "common/block_id.h"
#include "p2p/peer_record.h"

// A list of peer records under one mutex, in the order they came.
class CPeerList {
 public:
  CPeerList() = default;
  virtual ~CPeerList() = default;
  CPeerList(const CPeerList&) = delete;
  CPeerList& operator=(const CPeerList&) = delete;

  bool Contains(const PeerRecord& peer) const;
  bool IsEmpty() const;
  size_t Size() const;
  std::vector<PeerRecord> Snapshot() const;
  // Finds the record with the same public address. A changed local address replaces
  // the stored one (and forgets whether it shares our public address). Unless the
  // record holds the whole file or already lists the block, adds the block to it.
  // False when no record has that public address.
  bool AddBlock(const PeerRecord& peer, BlockId blockId);
  // Sets in `held` every block a record of the list for which `counts` holds has
  // (every block for a server or a peer that holds the whole file).
  void MarkBlocks(BlockFlags& held, const std::function<bool(const PeerRecord&)>& counts) const;
  // Every block a peer of the list holds. Download servers are left out: they hold
  // every block and say nothing of what other clients have.
  void MarkPeerBlocks(BlockFlags& held) const {
    MarkBlocks(held, [](const PeerRecord& record) { return !record.IsServer(); });
  }

 protected:
  // The caller holds mutex_.
  std::vector<PeerRecord>::iterator FindLocked(const PeerRecord& peer);
  std::vector<PeerRecord>::const_iterator FindLocked(const PeerRecord& peer) const;

  mutable std::mutex mutex_;  // peers_ and their fields
  std::vector<PeerRecord> peers_;
};

// Sources ranked by descending speed ("SortedPeerListAccess").
class CSortedPeerList : public CPeerList {
 public:
  // mutex_: "SortedPeerListAccess"

  // Before the first record whose speed is not above the new one's, so among equal
  // speeds the newest comes first.
  void Insert(const PeerRecord& peer);
  // The first source in rank order that may serve the block, with one more thread
  // counted on it: a server below its thread limit; a peer below its limit that
  // holds the whole file or lists the block. False (logged) when the list is empty
  // or nobody may serve it. A `preferred` source (the one whose open answer stands at
  // the block, so the caller reads on in it) is taken before the others when it may
  // serve the block, unless a source that may serve it has shown more than
  // kPreferredMargin times its speed: a thread reading on from a slow server moves to
  // a peer that holds its next block and is clearly faster.
  static constexpr double kPreferredMargin = 1.5;
  bool SelectForBlock(BlockId blockId, PeerRecord& peer, const PeerRecord* preferred = nullptr);
  // Whether `peer` may take one more thread for the block: below its thread limit and
  // holding it (no lock, no log: also for a copy of the list).
  static bool CouldServe(const PeerRecord& peer, BlockId blockId);
  // Whether `peer` is below its thread limit.
  static bool HasRoom(const PeerRecord& peer);
  // Whether a peer that may take one more thread for the block has shown more than
  // kPreferredMargin times the speed of `source`: a thread reading the block from
  // `source` goes on faster from that peer. False when `source` is not listed.
  bool FasterPeerMayServe(BlockId blockId, const PeerRecord& source) const;
  // One thread fewer on the source (never below none).
  void Release(const PeerRecord& peer);
  void Remove(const PeerRecord& peer);
  void SetBlocks(const PeerRecord& peer, const std::vector<BlockId>& blockIds);
  void SetWhole(const PeerRecord& peer, bool whole);
  // A block came from the source at `bytesPerSecond`: its speed becomes a running
  // mean of what its reads showed (servers and peers alike, so the first guess of a
  // peer test or a server's fixed rank gives way to what was seen), and the source
  // moves to its new rank.
  void RecordThroughput(const PeerRecord& peer, int64_t bytesPerSecond);
};

// Peers the P2P server reported that are not yet tested ("UnhandledPeerListAccess").
class CUnhandledPeerList : public CPeerList {
 public:
  // mutex_: "UnhandledPeerListAccess"
  void Add(const PeerRecord& peer);
  // Takes the most recently added peer.
  bool Pop(PeerRecord& peer);
};

// Peers that could not be reached; never tried again by this task ("BlackPeerListAccess").
class CBlackPeerList : public CPeerList {
 public:
  // mutex_: "BlackPeerListAccess"
  void Add(const PeerRecord& peer);
};
