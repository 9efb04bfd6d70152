// The hand-off from the download threads to the commit thread: reservations in the
// order they were made, bounded by their bytes. A reservation owns its bytes and
// moves through the queue; nothing is copied on the way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2sp/block_record.h"
#include "p2sp/peer_list.h"

// One reservation: bytes of a block handed from a download thread to the commit
// thread.
struct BlockData {
  BlockRecord block;  // as it stood when the bytes were reserved
  std::unique_ptr<char[]> data;
  int64_t length = 0;
  bool last = false;  // these bytes complete the block
  // With `last`: the MD5 of the whole block, when the reserving thread read every byte
  // of it itself (the commit thread then only compares it); empty otherwise, and the
  // block's earlier bytes are read back from the working file for the check.
  std::string digest;
  uint32_t threadId = 0;
  PeerRecord source;  // who delivered these bytes: a peer whose block fails is dropped
};

class CCommitQueue {
 public:
  // Sources can deliver faster than one writer checks and writes: above `maxBytes`
  // waiting, Push waits, so the queue never grows towards the size of the package.
  explicit CCommitQueue(int64_t maxBytes) : maxBytes_(maxBytes) {}

  // Empties the queue and opens it (a task's start).
  void Open();
  // Wakes every waiter; Push then refuses and Pop returns what is left, then nothing.
  void Close();
  // Appends `item`, waiting while the queue holds more than the bound. False (the
  // item is dropped) when the queue is closed.
  bool Push(BlockData item);
  // Takes every waiting reservation, waiting at most `timeout` for the first. False
  // when none came.
  bool PopAll(std::vector<BlockData>& items, std::chrono::milliseconds timeout);
  // The reservations taken by the last PopAll are done: their bytes leave the bound.
  void Release(int64_t bytes);

 private:
  const int64_t maxBytes_;
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<BlockData> items_;  // under mutex_
  int64_t bytes_ = 0;            // reserved and not yet released; under mutex_
  bool closed_ = true;           // under mutex_
};
