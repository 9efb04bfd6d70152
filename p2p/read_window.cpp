#include "p2p/read_window.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace p2p {

CReadWindow::CReadWindow(int64_t unit, int64_t maxBytes)
    : unit_(std::max<int64_t>(unit, 1)),
      slots_(static_cast<size_t>(std::clamp<int64_t>(maxBytes / unit_, 2, kMaxSlots))),
      storage_(std::make_unique_for_overwrite<char[]>(slots_.size() *
                                                      static_cast<size_t>(unit_))) {}

void CReadWindow::Restart(int64_t offset) {
  for (Slot& slot : slots_) slot = Slot{};
  head_ = 0;
  headDelivered_ = 0;
  next_ = 0;
  nextOffset_ = offset;
  deliverOffset_ = offset;
  inFlight_ = 0;
  scanFrom_ = 0;
  answeredSentUs_ = 0;
  answeredIndex_ = -1;
}

bool CReadWindow::NextRequest(uint64_t nowUs, int64_t& offset, int64_t& length) {
  if (next_ - head_ >= static_cast<int64_t>(slots_.size())) return false;
  const int64_t start = nextOffset_;
  if (start >= limit_) return false;
  Slot& slot = At(next_);
  slot.state = State::kSent;
  slot.sends = 1;
  slot.length = static_cast<int32_t>(std::min(unit_, limit_ - start));
  slot.got = 0;
  slot.offset = start;
  slot.sentUs = nowUs;
  ++next_;
  nextOffset_ += slot.length;
  ++inFlight_;
  offset = start;
  length = slot.length;
  return true;
}

bool CReadWindow::NextExpired(uint64_t nowUs, uint64_t timeoutUs, uint64_t gapUs,
                              int64_t& offset, int64_t& length, bool& exhausted, int& sends) {
  exhausted = false;
  sends = 0;
  if (inFlight_ == 0) return false;
  // Requests are sent in order and a resent one moves to the back of the time line,
  // so the search goes on from where the last one stopped and wraps once.
  const int64_t count = next_ - head_;
  if (scanFrom_ < head_ || scanFrom_ >= next_) scanFrom_ = head_;
  for (int64_t step = 0; step < count; ++step) {
    int64_t index = scanFrom_ + step;
    if (index >= next_) index -= count;
    Slot& slot = At(index);
    if (slot.state != State::kSent) continue;
    const bool passed = slot.sends == 1 && (answeredSentUs_ > slot.sentUs + gapUs ||
                                            answeredIndex_ >= index + kPassedBy);
    if (!passed && nowUs - slot.sentUs < timeoutUs) continue;
    scanFrom_ = index + 1;
    sends = slot.sends;
    if (slot.sends >= kMaxSends) {
      exhausted = true;
      return true;
    }
    ++slot.sends;
    slot.sentUs = nowUs;
    offset = slot.offset;
    length = slot.length;
    return true;
  }
  return false;
}

int64_t CReadWindow::IndexOf(int64_t offset) const {
  // Offsets rise with the index; every request but one cut at a limit is a whole
  // unit, so the first guess is nearly always right.
  if (head_ >= next_) return -1;
  const int64_t first = At(head_).offset;
  if (offset < first || offset >= nextOffset_) return -1;
  const int64_t guess = head_ + (offset - first) / unit_;
  if (guess < next_ && At(guess).offset == offset) return guess;
  int64_t low = head_;
  int64_t high = next_;
  while (low < high) {
    const int64_t middle = low + (high - low) / 2;
    if (At(middle).offset < offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < next_ && At(low).offset == offset ? low : -1;
}

int64_t CReadWindow::DropFrom(int64_t end) {
  end = std::max(end, deliverOffset_);  // what was handed out stays handed out
  int64_t first = next_;
  while (first > head_ && At(first - 1).offset >= end) --first;
  int64_t sends = 0;
  for (int64_t index = first; index < next_; ++index) {
    if (At(index).state == State::kSent) sends += At(index).sends;
  }
  if (sends == 0) return 0;
  // The run goes on where the last request kept ends: the first one dropped.
  nextOffset_ = At(first).offset;
  for (int64_t index = first; index < next_; ++index) {
    Slot& slot = At(index);
    if (slot.state == State::kSent) --inFlight_;
    slot = Slot{};
  }
  next_ = first;
  answeredIndex_ = std::min(answeredIndex_, next_ - 1);
  limit_ = end;
  return sends;
}

uint64_t CReadWindow::NextDeadline(uint64_t timeoutUs) const {
  uint64_t earliest = std::numeric_limits<uint64_t>::max();
  if (inFlight_ == 0) return earliest;
  for (int64_t index = head_; index < next_; ++index) {
    const Slot& slot = At(index);
    if (slot.state == State::kSent) earliest = std::min(earliest, slot.sentUs + timeoutUs);
  }
  return earliest;
}

CReadWindow::Fit CReadWindow::OnAnswer(int64_t offset, std::string_view data, uint64_t nowUs,
                                       uint64_t& roundTripUs) {
  roundTripUs = 0;
  const int64_t index = IndexOf(offset);
  if (index < 0) return Fit::kDropped;
  Slot& slot = At(index);
  if (slot.state != State::kSent || data.empty()) return Fit::kDropped;
  slot.got = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(data.size()), slot.length));
  std::memcpy(Bytes(index), data.data(), static_cast<size_t>(slot.got));
  slot.state = State::kDone;
  --inFlight_;
  answeredSentUs_ = std::max(answeredSentUs_, slot.sentUs);
  if (slot.sends == 1) answeredIndex_ = std::max(answeredIndex_, index);
  if (slot.sends == 1 && nowUs >= slot.sentUs) roundTripUs = std::max<uint64_t>(nowUs - slot.sentUs, 1);
  return Fit::kTaken;
}

int64_t CReadWindow::Deliver(char* buffer, int64_t room, bool& runEnded) {
  runEnded = false;
  int64_t copied = 0;
  while (copied < room && head_ < next_) {
    Slot& slot = At(head_);
    if (slot.state != State::kDone) break;
    const int64_t take = std::min<int64_t>(slot.got - headDelivered_, room - copied);
    std::memcpy(buffer + copied, Bytes(head_) + headDelivered_, static_cast<size_t>(take));
    copied += take;
    headDelivered_ += take;
    deliverOffset_ += take;
    if (headDelivered_ < slot.got) break;  // the caller's room is full
    const bool shortAnswer = slot.got < slot.length;
    slot = Slot{};
    ++head_;
    headDelivered_ = 0;
    if (shortAnswer) {
      // The bytes after a short answer come from a fresh run of requests; answers to
      // the old ones no longer match and are dropped.
      Restart(deliverOffset_);
      runEnded = true;
      break;
    }
  }
  return copied;
}

}  // namespace p2p
