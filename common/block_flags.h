// One flag per block number, grown as numbers come; a number never set reads as
// clear, and no number (BlockId()) is never set. `SetEvery` sets every number at
// once, for a source that holds the whole file.
#pragma once

#include <cstddef>
#include <vector>

#include "common/block_id.h"

class BlockFlags {
 public:
  void Set(BlockId id, bool value = true) {
    if (!id.IsValid()) return;
    const size_t index = static_cast<size_t>(id.Value());
    if (flags_.size() <= index) {
      if (!value) return;
      flags_.resize(index + 1, false);
    }
    flags_[index] = value;
  }
  bool Get(BlockId id) const {
    if (!id.IsValid()) return false;
    if (every_) return true;
    const size_t index = static_cast<size_t>(id.Value());
    return index < flags_.size() && flags_[index];
  }
  void SetEvery() { every_ = true; }
  // One past the highest number that was ever set (every number below reads as
  // set or clear; none above does).
  int End() const { return static_cast<int>(flags_.size()); }
  void Clear() {
    flags_.clear();
    every_ = false;
  }

 private:
  std::vector<bool> flags_;  // by block number
  bool every_ = false;
};
