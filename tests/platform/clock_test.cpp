/*
 * Checks the platform clock: 32-bit tick differences across the wrap, a 64-bit tick count that
 * advances across a sleep, and a local time whose fields fall in sane ranges.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockTest, ElapsedTicksSurviveTheWrapOf32Bits) {
  struct Case {
    uint32_t earlier, later, elapsed;
  } cases[] = {{100, 350, 250}, {0xFFFFFFF0u, 5, 21}, {0xFFFFFFFFu, 0, 1}, {7, 7, 0}};
  for (const Case& c : cases) EXPECT_EQ(platform::TickElapsed32(c.later, c.earlier), c.elapsed);
}

TEST(ClockTest, TicksNeverGoBackAndLocalTimeIsPlausible) {
  uint64_t a = platform::TickCount64();
  platform::SleepMs(2);
  uint64_t b = platform::TickCount64();
  EXPECT_GE(b, a + 2);
  platform::LocalTime t = platform::NowLocal();
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.millisecond >= 0 && t.millisecond < 1000);
}

}  // namespace
