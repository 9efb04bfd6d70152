/*
 * Thin wrappers over the POSIX clocks: a monotonic millisecond tick count and its low 32 bits, the
 * local wall-clock time split into fields, and a sleep.
 */
#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace platform {

uint64_t TickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are scaled to milliseconds and the nanoseconds truncated, so a reading of 1.9999 s
  // gives 1999.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount32() { return static_cast<uint32_t>(TickCount64()); }

LocalTime NowLocal() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
