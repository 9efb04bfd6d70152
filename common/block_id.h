// The number of a block of a package: 1 for the first block, as the block table, the
// wire and the log count them. A type of its own so that it is never mixed up with a
// byte offset, a count or an index from 0.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

class BlockId {
 public:
  constexpr BlockId() = default;
  constexpr explicit BlockId(int value) : value_(value) {}
  // The number as the wire, the block table and the log write it.
  constexpr int Value() const { return value_; }
  // Block numbers start at 1; 0 (the default) names no block.
  constexpr bool IsValid() const { return value_ >= 1; }
  // The next block's number.
  constexpr BlockId Next() const { return BlockId(value_ + 1); }
  // Where the block starts in the file when every block before it is `blockSize` long.
  constexpr int64_t Offset(int64_t blockSize) const {
    return static_cast<int64_t>(value_ - 1) * blockSize;
  }
  friend constexpr auto operator<=>(BlockId, BlockId) = default;

 private:
  int value_ = 0;
};

template <>
struct std::hash<BlockId> {
  size_t operator()(BlockId id) const noexcept { return std::hash<int>()(id.Value()); }
};
