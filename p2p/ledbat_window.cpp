#include "p2p/ledbat_window.h"

#include <algorithm>

namespace p2p {

CLedbatWindow::CLedbatWindow(double maxWindow, double initialWindow)
    : maxWindow_(std::max(maxWindow, kMinWindow)),
      window_(std::clamp(initialWindow, kMinWindow, std::max(maxWindow, kMinWindow))) {}

void CLedbatWindow::AddDelaySample(uint64_t roundTripUs, uint64_t nowUs) {
  if (!hasBase_) {
    hasBase_ = true;
    baseMinuteStartUs_ = nowUs;
    baseMinima_.fill(0);
  }
  // A new minute starts a new minimum; the oldest minute is forgotten, so a route
  // that became longer raises the base within a few minutes.
  while (nowUs - baseMinuteStartUs_ >= kBaseIntervalUs) {
    baseHead_ = (baseHead_ + 1) % kBaseHistory;
    baseMinima_[baseHead_] = 0;
    baseMinuteStartUs_ += kBaseIntervalUs;
  }
  uint64_t& minute = baseMinima_[baseHead_];
  if (minute == 0 || roundTripUs < minute) minute = std::max<uint64_t>(roundTripUs, 1);
  recent_[recentHead_] = roundTripUs;
  recentHead_ = (recentHead_ + 1) % kCurrentFilter;
  recentCount_ = std::min(recentCount_ + 1, kCurrentFilter);
}

uint64_t CLedbatWindow::BaseDelayUs() const {
  uint64_t base = 0;
  for (uint64_t minute : baseMinima_) {
    if (minute != 0 && (base == 0 || minute < base)) base = minute;
  }
  return base;
}

uint64_t CLedbatWindow::CurrentDelayUs() const {
  if (recentCount_ == 0) return 0;
  return *std::min_element(recent_.begin(), recent_.begin() + static_cast<long>(recentCount_));
}

uint64_t CLedbatWindow::QueueingDelayUs() const {
  const uint64_t current = CurrentDelayUs();
  const uint64_t base = BaseDelayUs();
  return current > base ? current - base : 0;
}

void CLedbatWindow::OnAnswer(uint64_t roundTripUs, uint64_t nowUs) {
  AddDelaySample(roundTripUs, nowUs);
  lossRate_ -= lossRate_ / kLossMemory;
  const double queueing = static_cast<double>(QueueingDelayUs());
  const double target = static_cast<double>(kTargetDelayUs);
  if (slowStart_ && queueing > target / 2) slowStart_ = false;
  if (slowStart_) {
    window_ += 1;  // one more per answer: doubles per round trip
  } else {
    // At most kGain + kGrowthShare of the window more per round trip when the queue is
    // empty; as many less when the queue is twice the target (the cut is bounded so
    // one delayed burst does not empty the window).
    const double offTarget = std::max((target - queueing) / target, -1.0);
    window_ += (kGain + kGrowthShare * window_) * offTarget / window_;
  }
  window_ = std::clamp(window_, kMinWindow, maxWindow_);
}

void CLedbatWindow::OnLoss(uint64_t nowUs, uint64_t roundTripUs) {
  lossRate_ += (1 - lossRate_) / kLossMemory;
  // Without a delay measured yet, every loss is taken for congestion.
  const bool queueBuilt = recentCount_ == 0 || QueueingDelayUs() > kTargetDelayUs / 4;
  if (!queueBuilt && lossRate_ <= kCongestionLoss) return;
  // The requests of one window that are lost together are one congestion event.
  if (lossSeen_ && nowUs - lastLossUs_ < std::max<uint64_t>(roundTripUs, 1)) return;
  lossSeen_ = true;
  lastLossUs_ = nowUs;
  slowStart_ = false;
  window_ = std::max(window_ / 2, kMinWindow);
}

}  // namespace p2p
