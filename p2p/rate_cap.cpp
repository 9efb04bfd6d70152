/*
 * Turns each Take into a reservation on one shared clock, paidUntilNs_, which a compare-exchange
 * loop advances so that concurrent takers each claim their own slice of time. A taker then sleeps
 * until its slice ends no more than kBurstMs past now. For example, at 1,000,000 bytes/s, 50,000
 * bytes cost 50 ms.
 */
#include "p2p/rate_cap.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace p2p {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void CRateCap::SetRate(int64_t bytesPerSecond) {
  rate_.store(std::max<int64_t>(bytesPerSecond, 0), std::memory_order_relaxed);
  // Starting from now drops any credit or debt run up at the old rate.
  paidUntilNs_.store(NowNs(), std::memory_order_relaxed);
}

void CRateCap::Take(int64_t bytes, const std::atomic<bool>* stop) {
  const int64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate <= 0 || bytes <= 0) return;
  // Cost in ns, for example 1,000 bytes at 1,000,000 bytes/s is 1,000,000 ns.
  const int64_t cost = static_cast<int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(rate));
  const int64_t burst = kBurstMs * 1000000;
  int64_t now = NowNs();
  int64_t paid = paidUntilNs_.load(std::memory_order_relaxed);
  int64_t after = 0;
  do {
    // Time nobody used is not saved up beyond the burst.
    after = std::max(paid, now - burst) + cost;
  } while (!paidUntilNs_.compare_exchange_weak(paid, after, std::memory_order_relaxed));
  // Sleep in short steps so that a stop is seen soon.
  while ((now = NowNs()) < after - burst) {
    if (stop != nullptr && stop->load()) return;
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min<int64_t>(after - burst - now, 50000000)));
  }
}

// One function-local static per direction, made on first use.
CRateCap& UploadCap() {
  static CRateCap cap;
  return cap;
}

CRateCap& DownloadCap() {
  static CRateCap cap;
  return cap;
}

}  // namespace p2p
