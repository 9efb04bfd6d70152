/*
 * Smooths samples with gains of 1/8 for the mean and 1/4 for the variation, then builds the
 * time-out from them, a floor and the back-off doublings.
 */
#include "p2p/round_trip.h"

#include <algorithm>

namespace p2p {

void CRoundTrip::AddSample(uint64_t roundTripUs) {
  if (!hasSample_) {
    smoothedUs_ = roundTripUs;
    // A first sample of 40,000 gives a variation of 20,000.
    variationUs_ = roundTripUs / 2;
    hasSample_ = true;
  } else {
    const uint64_t deviation =
        smoothedUs_ > roundTripUs ? smoothedUs_ - roundTripUs : roundTripUs - smoothedUs_;
    variationUs_ = (3 * variationUs_ + deviation) / 4;
    smoothedUs_ = (7 * smoothedUs_ + roundTripUs) / 8;
  }
  backOff_ = 0;
}

void CRoundTrip::BackOff() {
  if (backOff_ < 16) ++backOff_;
}

uint64_t CRoundTrip::TimeoutUs() const {
  uint64_t timeout = kInitialTimeoutUs;
  if (hasSample_) {
    // With a mean of 40,000 and a variation of 1,000, the margin is 20,000, so the time-out is
    // 60,000.
    timeout = smoothedUs_ + std::max({kClockGranularityUs, 4 * variationUs_, smoothedUs_ / 2});
    timeout = std::max(timeout, kMinTimeoutUs);
  }
  // The loop stops once the cap is reached, and min clamps the last doubling.
  for (uint32_t i = 0; i < backOff_ && timeout < kMaxTimeoutUs; ++i) timeout *= 2;
  return std::min(timeout, kMaxTimeoutUs);
}

}  // namespace p2p
