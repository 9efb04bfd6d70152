// Results and time-outs shared by every waitable primitive.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// The values match the classic wait results so that stored or logged codes keep
// their meaning.
enum class WaitResult : uint32_t {
  kSignaled = 0,
  kTimeout = 0x102,
  kFailed = 0xFFFFFFFF,
};

}  // namespace platform
