// How many reads a session keeps in flight: a window that yields to the user's other
// traffic. The wire carries no timestamps, so the delay signal is the round trip the
// requesting side measures: the queueing delay is the current round trip (the least of
// the last few samples) above the base round trip (the least seen over the last minutes).
// Below the target delay the window grows, above it the window shrinks, in proportion to
// the distance from the target, as the delay-based scavenger transports do, by a share of
// the window per round trip. A loss halves it (at most once per round trip) when it is a
// sign of a full queue: the queue measured is above a quarter of the target, or more than
// kCongestionLoss of the recent requests are lost. A path that loses a few datagrams with
// its queue empty (a radio link, a lossy line) would otherwise keep the window at a few
// requests and the transfer at a few kB/s. Until the first such loss or the first
// queueing delay above half the target, the window doubles per round trip.
//
// Times are microseconds given by the caller; nothing here reads a clock, so the window
// can be fed samples in tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace p2p {

class CLedbatWindow {
 public:
  static constexpr uint64_t kTargetDelayUs = 100000;
  static constexpr double kMinWindow = 2;
  // Requests added per round trip with the queue empty: kGain, plus kGrowthShare of
  // the window. A long, fast path needs a window of a thousand requests or more (one
  // per kB of its bandwidth-delay product); adding a fixed few per round trip would
  // take minutes to get there again after a halving, and a lossy line halves now and
  // then. Growing by a share of the window gets there within a few dozen round trips,
  // and shrinks by the same share once the queue passes the target, so the window
  // still gives way to other traffic within a few round trips.
  static constexpr double kGain = 2;
  static constexpr double kGrowthShare = 1.0 / 8;
  // Minutes of base-delay history, one minimum per minute.
  static constexpr size_t kBaseHistory = 4;
  static constexpr uint64_t kBaseIntervalUs = 60000000;
  // Samples whose minimum is the current delay.
  static constexpr size_t kCurrentFilter = 8;
  // The share of lost requests (a moving average over about kLossMemory requests)
  // above which a loss counts as congestion even with an empty queue. The memory is
  // long so that a line that loses 2 % does not cross the mark by chance: over 64
  // requests a burst of four losses did, and the window halved every few seconds.
  static constexpr double kCongestionLoss = 0.05;
  static constexpr double kLossMemory = 1024;

  explicit CLedbatWindow(double maxWindow, double initialWindow = 4);

  // An answer came back with this round trip (each answered request is one sample).
  void OnAnswer(uint64_t roundTripUs, uint64_t nowUs);
  // A request was lost (timed out); `roundTripUs` is the smoothed round trip, which
  // spaces the halvings.
  void OnLoss(uint64_t nowUs, uint64_t roundTripUs);

  // Requests that may be in flight now (at least kMinWindow).
  int Window() const { return static_cast<int>(window_); }
  double Exact() const { return window_; }
  uint64_t BaseDelayUs() const;
  uint64_t CurrentDelayUs() const;
  uint64_t QueueingDelayUs() const;
  bool InSlowStart() const { return slowStart_; }
  double LossRate() const { return lossRate_; }

 private:
  void AddDelaySample(uint64_t roundTripUs, uint64_t nowUs);

  const double maxWindow_;
  double window_;
  bool slowStart_ = true;
  bool lossSeen_ = false;
  uint64_t lastLossUs_ = 0;
  double lossRate_ = 0;

  std::array<uint64_t, kBaseHistory> baseMinima_{};  // 0: no sample in that minute
  size_t baseHead_ = 0;
  uint64_t baseMinuteStartUs_ = 0;
  bool hasBase_ = false;

  std::array<uint64_t, kCurrentFilter> recent_{};
  size_t recentCount_ = 0;
  size_t recentHead_ = 0;
};

}  // namespace p2p
