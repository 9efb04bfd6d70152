// The reads one session has asked a peer for and not yet handed to its caller: a run
// of requests of one read unit each, from the offset the caller reads next up to a
// limit, in a ring of slots that keeps the answered bytes until they are in order.
// The request that reaches the limit is cut short there; when the limit moves on, the
// run goes on from where that request ended, so each slot keeps its own offset.
// Answers are matched by offset alone (the FileKey is the session's to check): an
// answer for an offset that is not outstanding, or was answered already, is dropped.
// A request unanswered for the time-out is handed out again to be resent.
//
// Times are microseconds given by the caller; one thread uses a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace p2p {

class CReadWindow {
 public:
  // A lossy path with a long round trip needs room for about two round trips of
  // requests at its full rate: a lost request holds its slot (and every later answer
  // waits behind it) until it is asked again and answered. 4 MB of 1,000-byte units;
  // the pages are touched only as far as the window reaches.
  static constexpr size_t kMaxSlots = 4096;
  // A request sent this often without an answer ends the read.
  static constexpr int kMaxSends = 8;
  // Answers to this many requests after it (sent once, in the same burst or later)
  // say a request is lost. A path may swap a datagram with its neighbour; it does not
  // pass three. Without it, the requests of one burst (a block's last ones) would
  // wait out the time-out when one of them is lost.
  static constexpr int64_t kPassedBy = 3;

  enum class Fit {
    kTaken,    // the bytes were the answer to an outstanding request
    kDropped,  // late, a duplicate, or for no request of this window
  };

  // Requests of `unit` bytes; at most `maxBytes` of them outstanding or held.
  CReadWindow(int64_t unit, int64_t maxBytes);

  // Forgets every request and answer; the next byte handed out is at `offset`.
  void Restart(int64_t offset);
  // No new request reaches past `end`; the last one before it is cut short there.
  // Requests already sent stay, also those past a lower limit. A limit moved on goes
  // on from where the last request ended.
  void SetLimit(int64_t end) { limit_ = end; }
  // Forgets the requests that start at or after `end`, answered or not, and lowers the
  // limit to `end`: the run goes on from there. Only when one of them is still
  // unanswered; returns how often those unanswered ones were sent (0: nothing
  // changed), so that answers still on their way can be told apart.
  int64_t DropFrom(int64_t end);
  int64_t NextDeliver() const { return deliverOffset_; }
  int64_t Limit() const { return limit_; }
  int64_t Unit() const { return unit_; }
  size_t Slots() const { return slots_.size(); }
  // Requests sent and not answered.
  int InFlight() const { return inFlight_; }

  // The next new request, marked sent at `nowUs`; false when the limit is reached or
  // every slot is taken.
  bool NextRequest(uint64_t nowUs, int64_t& offset, int64_t& length);
  // A request to send again, marked sent again at `nowUs`; false when none is due.
  // Due is a request unanswered for `timeoutUs`, or one sent once and passed by: a
  // request sent more than `gapUs` after it was answered already, or kPassedBy
  // requests after it (the answers of a window come in order unless one is lost).
  // `exhausted` is set when that request was sent kMaxSends times; `sends` tells how
  // often it was sent before.
  bool NextExpired(uint64_t nowUs, uint64_t timeoutUs, uint64_t gapUs, int64_t& offset,
                   int64_t& length, bool& exhausted, int& sends);
  // The earliest time a request may expire (UINT64_MAX when none is outstanding).
  uint64_t NextDeadline(uint64_t timeoutUs) const;
  // An answer of `data` at `offset`. `roundTripUs` is set to the round trip when the
  // request was sent only once (0 otherwise: the answer may belong to either sending).
  Fit OnAnswer(int64_t offset, std::string_view data, uint64_t nowUs, uint64_t& roundTripUs);
  // Copies the bytes in order from NextDeliver() into `buffer` (at most `room`): how
  // many. A short answer (the peer had no more to give) ends the run there: the
  // requests after it are forgotten and asked again from where it stopped.
  // `runEnded` is set when a short answer was delivered.
  int64_t Deliver(char* buffer, int64_t room, bool& runEnded);

 private:
  enum class State : uint8_t { kFree, kSent, kDone };
  struct Slot {
    State state = State::kFree;
    uint8_t sends = 0;
    int32_t length = 0;
    int32_t got = 0;
    int64_t offset = 0;
    uint64_t sentUs = 0;
  };
  Slot& At(int64_t index) { return slots_[static_cast<size_t>(index) % slots_.size()]; }
  const Slot& At(int64_t index) const {
    return slots_[static_cast<size_t>(index) % slots_.size()];
  }
  // The request index that asks for `offset`, or -1.
  int64_t IndexOf(int64_t offset) const;
  char* Bytes(int64_t index) {
    return storage_.get() + (static_cast<size_t>(index) % slots_.size()) * static_cast<size_t>(unit_);
  }

  const int64_t unit_;
  std::vector<Slot> slots_;
  std::unique_ptr<char[]> storage_;
  int64_t head_ = 0;           // the first request not wholly delivered
  int64_t headDelivered_ = 0;  // its bytes already delivered
  int64_t next_ = 0;           // the next request index to send
  int64_t nextOffset_ = 0;     // and the offset it asks for
  int64_t deliverOffset_ = 0;
  int64_t limit_ = 0;
  int inFlight_ = 0;
  int64_t scanFrom_ = 0;  // expired requests are looked for from here
  uint64_t answeredSentUs_ = 0;  // the latest sending time of an answered request
  int64_t answeredIndex_ = -1;   // the last request answered on its first sending
};

}  // namespace p2p
