// The round trip of one peer conversation, measured on the requesting side, and the
// time-out after which a request counts as lost: a smoothed mean and variation of the
// samples (the estimator TCP uses), the time-out never below a floor, doubled after
// each loss until a fresh sample comes. A window of requests brings thousands of
// samples a second that hardly differ, so the variation falls to nothing; the
// time-out keeps a margin of half the round trip besides, or every request held up
// for a few milliseconds (a busy receiver, a queue that starts to build) is sent
// again, and a whole window at once. A lost request among answered ones is found
// sooner anyway: by the answers that pass it. Times are microseconds, given by the caller,
// so that the estimate can be fed samples without a clock.
#pragma once

#include <cstdint>

namespace p2p {

class CRoundTrip {
 public:
  static constexpr uint64_t kInitialTimeoutUs = 1000000;  // before the first sample
  static constexpr uint64_t kMinTimeoutUs = 30000;
  static constexpr uint64_t kMaxTimeoutUs = 3000000;
  static constexpr uint64_t kClockGranularityUs = 1000;

  // One answer to a request sent once (an answer to a resent request may belong to
  // either sending and is no sample).
  void AddSample(uint64_t roundTripUs);
  // A request timed out: the next time-outs wait twice as long (up to the cap).
  void BackOff();

  uint64_t TimeoutUs() const;
  uint64_t SmoothedUs() const { return smoothedUs_; }
  bool HasSample() const { return hasSample_; }

 private:
  bool hasSample_ = false;
  uint64_t smoothedUs_ = 0;
  uint64_t variationUs_ = 0;
  uint32_t backOff_ = 0;  // doublings since the last sample
};

}  // namespace p2p
