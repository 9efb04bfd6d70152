/*
 * A bounded hand-off: download threads push reservations, the commit thread takes all waiting ones
 * at once and later releases their bytes, which is what lets blocked pushers go on. Close wakes
 * both sides.
 */
#include "p2sp/commit_queue.h"

void CCommitQueue::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.clear();
  bytes_ = 0;
  closed_ = false;
}

void CCommitQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

bool CCommitQueue::Push(BlockData item) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only the bytes already waiting are checked, so one item may take the total past the bound.
  notFull_.wait(lock, [this] { return closed_ || bytes_ <= maxBytes_; });
  if (closed_) return false;
  bytes_ += item.length;
  items_.push_back(std::move(item));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

bool CCommitQueue::PopAll(std::vector<BlockData>& items, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  notEmpty_.wait_for(lock, timeout, [this] { return closed_ || !items_.empty(); });
  if (items_.empty()) return false;
  for (BlockData& item : items_) items.push_back(std::move(item));
  items_.clear();
  return true;
}

void CCommitQueue::Release(int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= bytes;
  }
  notFull_.notify_all();
}
