// Monotonic tick counts and the local wall-clock time.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary fixed point; never goes backwards.
uint64_t TickCount64();
// The low 32 bits of TickCount64, for records that store 32-bit ticks.
uint32_t TickCount32();
// Milliseconds from `earlier` to `later` for 32-bit ticks, correct across one wrap.
inline uint32_t TickElapsed32(uint32_t later, uint32_t earlier) { return later - earlier; }

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
LocalTime NowLocal();

void SleepMs(uint32_t milliseconds);

}  // namespace platform
