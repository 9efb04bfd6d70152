// A cap on the bytes per second of peer traffic in one direction, shared by every
// session and accept service of the process: whoever is about to move bytes takes
// them from the cap first and is held back as long as the rate asks. Without a rate
// (0) taking costs one atomic load. The cap lets a short burst through (kBurstMs
// worth of bytes) and holds the long-run rate.
#pragma once

#include <atomic>
#include <cstdint>

namespace p2p {

class CRateCap {
 public:
  static constexpr int64_t kBurstMs = 20;

  // 0 or less: no cap.
  void SetRate(int64_t bytesPerSecond);
  int64_t Rate() const { return rate_.load(std::memory_order_relaxed); }
  // Accounts `bytes` and sleeps until the rate allows them; returns early (the bytes
  // still counted) once `*stop` is set.
  void Take(int64_t bytes, const std::atomic<bool>* stop = nullptr);

 private:
  std::atomic<int64_t> rate_{0};
  // The time (ns of the steady clock) at which every byte taken so far has been paid
  // for at the rate.
  std::atomic<int64_t> paidUntilNs_{0};
};

// The process's caps: what peers may read from this machine, and what it reads.
CRateCap& UploadCap();
CRateCap& DownloadCap();

}  // namespace p2p
