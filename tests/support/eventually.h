// Waiting for something another thread or process brings about: polls `predicate`
// every 50 ms for at most `timeoutMs` (a hang guard, not a measure of speed).
#pragma once

#include <chrono>
#include <thread>

namespace kttest {

template <class Predicate>
bool Eventually(Predicate predicate, int timeoutMs = 8000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return predicate();
}

}  // namespace kttest
