// The windowed read of a peer session: the congestion window and the round-trip
// estimate fed samples directly, the read window's matching of answers, and whole
// reads through a loopback relay that spoils the traffic, from the real accept
// service and from peers that answer one request at a time or send stale answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/accept_service.h"
#include "p2p/ledbat_window.h"
#include "p2p/message.h"
#include "p2p/read_window.h"
#include "p2p/round_trip.h"
#include "p2p/session_on_udp.h"
#include "p2sp/shared_file_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_relay.h"

namespace {

using p2p::CLedbatWindow;
using p2p::CReadWindow;
using p2p::CRoundTrip;

constexpr uint64_t kMs = 1000;
constexpr uint64_t kNoPassing = UINT64_MAX / 2;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// --- the congestion window ------------------------------------------------------

// `count` requests a millisecond apart with a round trip of 20 ms, every `lossEvery`-th
// of them lost.
void FeedLossyLine(CLedbatWindow& window, uint64_t& now, int count, int lossEvery) {
  for (int i = 0; i < count; ++i) {
    now += kMs;
    if (i % lossEvery == lossEvery - 1) {
      window.OnLoss(now, 20 * kMs);
    } else {
      window.OnAnswer(20 * kMs, now);
    }
  }
}

TEST(LedbatWindowTest, GrowsWhileTheQueueStaysEmpty) {
  CLedbatWindow window(1000);
  const int start = window.Window();
  uint64_t now = 0;
  for (int i = 0; i < 200; ++i) window.OnAnswer(20 * kMs, now += kMs);
  EXPECT_TRUE(window.InSlowStart());
  EXPECT_GE(window.Window(), start + 200);
  EXPECT_EQ(window.QueueingDelayUs(), 0u);
}

TEST(LedbatWindowTest, LeavesSlowStartAndShrinksAboveTheTargetDelay) {
  CLedbatWindow window(1000, 100);
  uint64_t now = 0;
  for (int i = 0; i < 20; ++i) window.OnAnswer(20 * kMs, now += kMs);
  // The queue builds up to twice the target: every sample is base + 200 ms. Once the
  // recent samples all show it, slow start ends and the window shrinks.
  for (size_t i = 0; i < CLedbatWindow::kCurrentFilter; ++i) window.OnAnswer(220 * kMs, now += kMs);
  EXPECT_FALSE(window.InSlowStart());
  const double before = window.Exact();
  for (int i = 0; i < 200; ++i) window.OnAnswer(220 * kMs, now += kMs);
  EXPECT_EQ(window.BaseDelayUs(), 20 * kMs);
  EXPECT_EQ(window.QueueingDelayUs(), 200 * kMs);
  EXPECT_LT(window.Exact(), before);
  // Back at the target the window holds still; below it, it grows again.
  const double atTarget = [&] {
    for (int i = 0; i < 20; ++i) window.OnAnswer(120 * kMs, now += kMs);
    return window.Exact();
  }();
  window.OnAnswer(120 * kMs, now += kMs);
  EXPECT_DOUBLE_EQ(window.Exact(), atTarget);
  for (int i = 0; i < 20; ++i) window.OnAnswer(20 * kMs, now += kMs);
  EXPECT_GT(window.Exact(), atTarget);
}

TEST(LedbatWindowTest, LossHalvesOncePerRoundTripAndNeverBelowTheFloor) {
  CLedbatWindow window(1000, 64);
  window.OnLoss(1000 * kMs, 50 * kMs);
  EXPECT_EQ(window.Window(), 32);
  window.OnLoss(1010 * kMs, 50 * kMs);  // the same window's losses
  EXPECT_EQ(window.Window(), 32);
  window.OnLoss(1060 * kMs, 50 * kMs);
  EXPECT_EQ(window.Window(), 16);
  for (int i = 0; i < 10; ++i) window.OnLoss((2000 + 100 * i) * kMs, 50 * kMs);
  EXPECT_EQ(window.Exact(), CLedbatWindow::kMinWindow);
  EXPECT_FALSE(window.InSlowStart());
}

TEST(LedbatWindowTest, ALossWithAnEmptyQueueIsNoiseUntilLossesBecomeMany) {
  CLedbatWindow window(1000, 64);
  uint64_t now = 0;
  // A lossy line: one request in a hundred is lost, the queue stays empty.
  FeedLossyLine(window, now, 1000, 100);
  EXPECT_TRUE(window.InSlowStart());
  EXPECT_GE(window.Window(), 64 + 900 - 100);  // capped by nothing but its maximum
  // Losses that come thick (a tenth of the requests) are congestion, queue or not,
  // once they have lasted for the loss memory.
  const double before = window.Exact();
  FeedLossyLine(window, now, 2 * static_cast<int>(CLedbatWindow::kLossMemory), 10);
  EXPECT_FALSE(window.InSlowStart());
  EXPECT_LT(window.Exact(), before / 2);
  // So is a single loss once the queue has grown past a quarter of the target.
  CLedbatWindow queued(1000, 64);
  now = 0;
  queued.OnAnswer(20 * kMs, now += kMs);
  for (size_t i = 0; i < CLedbatWindow::kCurrentFilter; ++i) queued.OnAnswer(60 * kMs, now += kMs);
  const double atQueue = queued.Exact();
  queued.OnLoss(now += kMs, 60 * kMs);
  EXPECT_DOUBLE_EQ(queued.Exact(), atQueue / 2);
}

TEST(LedbatWindowTest, BaseDelayForgetsAnOldMinimumAfterItsMinutes) {
  CLedbatWindow window(1000);
  uint64_t now = 0;
  window.OnAnswer(10 * kMs, now);
  for (size_t minute = 1; minute <= CLedbatWindow::kBaseHistory; ++minute) {
    now = minute * CLedbatWindow::kBaseIntervalUs;
    window.OnAnswer(40 * kMs, now);
    if (minute < CLedbatWindow::kBaseHistory) {
      EXPECT_EQ(window.BaseDelayUs(), 10 * kMs);
    }
  }
  // The route became longer: the old minimum is gone, and the queueing delay of the
  // new route is not taken for congestion.
  EXPECT_EQ(window.BaseDelayUs(), 40 * kMs);
  EXPECT_EQ(window.QueueingDelayUs(), 0u);
}

TEST(LedbatWindowTest, CurrentDelayIsTheLeastOfTheRecentSamples) {
  CLedbatWindow window(1000);
  uint64_t now = 0;
  window.OnAnswer(10 * kMs, now += kMs);
  for (size_t i = 0; i < CLedbatWindow::kCurrentFilter; ++i) window.OnAnswer(90 * kMs, now += kMs);
  window.OnAnswer(300 * kMs, now += kMs);  // one late answer is no queue
  EXPECT_EQ(window.CurrentDelayUs(), 90 * kMs);
  EXPECT_EQ(window.QueueingDelayUs(), 80 * kMs);
}

// One round trip of a window kept full: every request in flight is answered after
// `roundTripUs`, and the time moves on by it.
void AnswerOneRoundTrip(CLedbatWindow& window, uint64_t roundTripUs, uint64_t& now) {
  const int inFlight = window.Window();
  for (int i = 0; i < inFlight; ++i) {
    window.OnAnswer(roundTripUs, now + roundTripUs * static_cast<uint64_t>(i + 1) /
                                           static_cast<uint64_t>(inFlight));
  }
  now += roundTripUs;
}

// After a halving (out of slow start), a path of 80 ms whose bandwidth-delay product
// is 1,000 requests: the window gets back there within a few seconds' round trips
// while the queue stays empty, and gives way within a few once it stands at twice
// the target.
TEST(LedbatWindowTest, RegainsALongPathsWindowWithinSecondsAndStillGivesWay) {
  constexpr uint64_t kPath = 80 * kMs;
  constexpr int kBandwidthDelay = 1000;
  struct Case {
    const char* name;
    double halvedFrom;
    int maxRoundTrips;  // 40 round trips of 80 ms: 3.2 s
  };
  const Case cases[] = {{"halved once from the full window", kBandwidthDelay, 12},
                        {"from the floor", 2 * CLedbatWindow::kMinWindow, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLedbatWindow window(4096, c.halvedFrom);
    uint64_t now = 0;
    window.OnLoss(now, kPath);  // no delay known yet: taken for congestion
    ASSERT_FALSE(window.InSlowStart());
    int roundTrips = 0;
    while (window.Window() < kBandwidthDelay && roundTrips <= c.maxRoundTrips) {
      AnswerOneRoundTrip(window, kPath, now);
      ++roundTrips;
    }
    EXPECT_LE(roundTrips, c.maxRoundTrips);
    EXPECT_FALSE(window.InSlowStart());
    // The queue builds to twice the target: the window shrinks round trip by round
    // trip, to less than half within ten.
    const double full = window.Exact();
    for (int i = 0; i < 10; ++i) AnswerOneRoundTrip(window, kPath + 200 * kMs, now);
    EXPECT_EQ(window.QueueingDelayUs(), 200 * kMs);
    EXPECT_LT(window.Exact(), full / 2);
  }
}

// A line that loses 2 % of the requests at random, its queue empty: the window must
// not be halved over and over (each halving is seconds of lost rate on a long path).
TEST(LedbatWindowTest, RandomLossOfALossyLineDoesNotHalveTheWindow) {
  for (uint32_t seed : {1u, 7u, 12345u}) {
    SCOPED_TRACE(seed);
    CLedbatWindow window(1000, 1000);
    uint32_t state = seed;
    uint64_t now = 0;
    window.OnAnswer(80 * kMs, now);  // the base delay is known before the first loss
    double lowest = window.Exact();
    for (int i = 0; i < 200000; ++i) {
      now += 100;  // 10,000 requests per second
      state = state * 1103515245 + 12345;
      if ((state >> 16) % 1000 < 20) {
        window.OnLoss(now, 80 * kMs);
      } else {
        window.OnAnswer(80 * kMs, now);
      }
      lowest = std::min(lowest, window.Exact());
    }
    EXPECT_NEAR(window.LossRate(), 0.02, 0.01);
    EXPECT_GT(lowest, 1000 * 0.9);
  }
}

// --- the round trip and the time-out ----------------------------------------------

TEST(RoundTripTest, TimeOutFollowsTheSamplesWithAFloorAndBacksOff) {
  CRoundTrip trip;
  EXPECT_EQ(trip.TimeoutUs(), CRoundTrip::kInitialTimeoutUs);
  trip.AddSample(100 * kMs);
  EXPECT_EQ(trip.TimeoutUs(), 300 * kMs);  // srtt + 4 * (srtt / 2)
  // Steady samples: the variation is gone, half a round trip of margin stays.
  for (int i = 0; i < 50; ++i) trip.AddSample(100 * kMs);
  EXPECT_EQ(trip.TimeoutUs(), 150 * kMs);
  trip.BackOff();
  const uint64_t once = trip.TimeoutUs();
  trip.BackOff();
  EXPECT_EQ(trip.TimeoutUs(), 2 * once);
  for (int i = 0; i < 20; ++i) trip.BackOff();
  EXPECT_EQ(trip.TimeoutUs(), CRoundTrip::kMaxTimeoutUs);
  trip.AddSample(100 * kMs);  // a fresh sample ends the back-off
  EXPECT_LT(trip.TimeoutUs(), once);

  CRoundTrip lan;
  for (int i = 0; i < 50; ++i) lan.AddSample(50);
  EXPECT_EQ(lan.TimeoutUs(), CRoundTrip::kMinTimeoutUs);
}

// --- the read window --------------------------------------------------------------

TEST(ReadWindowTest, MatchesAnswersByOffsetAndDropsLateAndDuplicateOnes) {
  const std::string bytes = Pattern(3500);
  CReadWindow window(1000, 64 * 1000);
  window.Restart(0);
  window.SetLimit(3500);
  int64_t offset = 0;
  int64_t length = 0;
  std::vector<std::pair<int64_t, int64_t>> sent;
  while (window.NextRequest(0, offset, length)) sent.emplace_back(offset, length);
  ASSERT_EQ(sent, (std::vector<std::pair<int64_t, int64_t>>{
                      {0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 500}}));
  EXPECT_EQ(window.InFlight(), 4);

  auto answer = [&](int64_t at, std::string_view data, uint64_t now = 10) {
    uint64_t trip = 0;
    return window.OnAnswer(at, data, now, trip);
  };
  const std::string stale(1000, 'X');
  struct Step {
    int64_t offset;
    std::string_view data;
    CReadWindow::Fit fit;
  };
  const Step steps[] = {
      {1000, std::string_view(bytes).substr(1000, 1000), CReadWindow::Fit::kTaken},
      {1000, stale, CReadWindow::Fit::kDropped},  // a duplicate
      {1500, stale, CReadWindow::Fit::kDropped},  // no request starts there
      {9000, stale, CReadWindow::Fit::kDropped},  // none was sent there
      {0, std::string_view(bytes).substr(0, 1000), CReadWindow::Fit::kTaken},
  };
  for (const Step& step : steps) EXPECT_EQ(answer(step.offset, step.data), step.fit) << step.offset;

  std::string out(3500, '\0');
  bool runEnded = false;
  EXPECT_EQ(window.Deliver(out.data(), 1500, runEnded), 1500);
  EXPECT_EQ(window.Deliver(out.data() + 1500, 2000, runEnded), 500);  // 2000.. has not come
  // A late answer for an offset already delivered is dropped, not written anywhere.
  EXPECT_EQ(answer(0, stale), CReadWindow::Fit::kDropped);
  EXPECT_EQ(answer(1000, stale), CReadWindow::Fit::kDropped);
  EXPECT_EQ(answer(3000, std::string_view(bytes).substr(3000, 500)), CReadWindow::Fit::kTaken);
  EXPECT_EQ(answer(2000, std::string_view(bytes).substr(2000, 1000)), CReadWindow::Fit::kTaken);
  EXPECT_EQ(window.Deliver(out.data() + 2000, 2000, runEnded), 1500);
  EXPECT_FALSE(runEnded);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(window.InFlight(), 0);
}

TEST(ReadWindowTest, ResendsWhatExpiredAndGivesUpAfterTheLastTry) {
  CReadWindow window(1000, 8 * 1000);
  window.Restart(5000);
  window.SetLimit(7000);
  int64_t offset = 0;
  int64_t length = 0;
  ASSERT_TRUE(window.NextRequest(0, offset, length));
  ASSERT_TRUE(window.NextRequest(10, offset, length));
  bool exhausted = false;
  int sends = 0;
  EXPECT_FALSE(window.NextExpired(50, 100, kNoPassing, offset, length, exhausted, sends));
  EXPECT_EQ(window.NextDeadline(100), 100u);
  ASSERT_TRUE(window.NextExpired(100, 100, kNoPassing, offset, length, exhausted, sends));
  EXPECT_EQ(offset, 5000);
  EXPECT_FALSE(window.NextExpired(100, 100, kNoPassing, offset, length, exhausted, sends));
  ASSERT_TRUE(window.NextExpired(110, 100, kNoPassing, offset, length, exhausted, sends));
  EXPECT_EQ(offset, 6000);
  // An answer to a resent request is taken, but it is no round-trip sample.
  uint64_t trip = 1;
  EXPECT_EQ(window.OnAnswer(6000, std::string(1000, 'a'), 150, trip), CReadWindow::Fit::kTaken);
  EXPECT_EQ(trip, 0u);
  uint64_t now = 100;
  for (int i = 2; i < CReadWindow::kMaxSends; ++i) {
    ASSERT_TRUE(window.NextExpired(now += 100, 100, kNoPassing, offset, length, exhausted, sends));
    EXPECT_FALSE(exhausted);
  }
  ASSERT_TRUE(window.NextExpired(now += 100, 100, kNoPassing, offset, length, exhausted, sends));
  EXPECT_TRUE(exhausted);
}

TEST(ReadWindowTest, RequestPassedByLaterAnswersIsSentAgainBeforeItsTimeOut) {
  CReadWindow window(1000, 8 * 1000);
  window.Restart(0);
  window.SetLimit(4000);
  int64_t offset = 0;
  int64_t length = 0;
  for (uint64_t sent : {0, 10, 20, 30}) ASSERT_TRUE(window.NextRequest(sent, offset, length));
  uint64_t trip = 0;
  bool exhausted = false;
  int sends = 0;
  // The answer to the request sent at 10 came, so the one sent at 0 is lost (more
  // than the gap of 5 earlier); the one sent at 20 is not passed yet.
  window.OnAnswer(1000, std::string(1000, 'b'), 40, trip);
  ASSERT_TRUE(window.NextExpired(41, 1000000, 5, offset, length, exhausted, sends));
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(sends, 1);
  EXPECT_FALSE(window.NextExpired(41, 1000000, 5, offset, length, exhausted, sends));
  // Within the gap it may be reordering: no resend.
  window.OnAnswer(3000, std::string(1000, 'd'), 42, trip);
  ASSERT_TRUE(window.NextExpired(43, 1000000, 5, offset, length, exhausted, sends));
  EXPECT_EQ(offset, 2000);
  // A request sent again is left to its time-out.
  EXPECT_FALSE(window.NextExpired(44, 1000000, 0, offset, length, exhausted, sends));
  ASSERT_TRUE(window.NextExpired(41 + 1000000, 1000000, 0, offset, length, exhausted, sends));
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(sends, 2);
}

// Starts a run at `start` and sends every request up to `limit` at `sentUs`.
void SendAll(CReadWindow& window, int64_t start, int64_t limit, uint64_t sentUs) {
  window.Restart(start);
  window.SetLimit(limit);
  int64_t offset = 0;
  int64_t length = 0;
  while (window.NextRequest(sentUs, offset, length)) {
  }
}

// A block's last requests go out in one burst: no answer comes from a request sent
// later than a lost one, yet answers to the requests after it show it is lost.
TEST(ReadWindowTest, RequestPassedByLaterOnesOfItsBurstIsSentAgainBeforeItsTimeOut) {
  CReadWindow window(1000, 8 * 1000);
  SendAll(window, 0, 6000, 100);
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t trip = 0;
  bool exhausted = false;
  int sends = 0;
  // A swapped neighbour or two is no loss yet.
  for (int64_t answered = 1; answered < CReadWindow::kPassedBy; ++answered) {
    window.OnAnswer(answered * 1000, std::string(1000, 'a'), 150, trip);
    EXPECT_FALSE(window.NextExpired(150, 1000000, 0, offset, length, exhausted, sends));
  }
  window.OnAnswer(CReadWindow::kPassedBy * 1000, std::string(1000, 'a'), 150, trip);
  ASSERT_TRUE(window.NextExpired(150, 1000000, 0, offset, length, exhausted, sends));
  EXPECT_EQ(offset, 0);
  EXPECT_FALSE(window.NextExpired(150, 1000000, 0, offset, length, exhausted, sends));
}

TEST(ReadWindowTest, ShortAnswerEndsTheRunAndTheRestIsAskedAgain) {
  CReadWindow window(1000, 8 * 1000);
  SendAll(window, 0, 3000, 0);
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t trip = 0;
  window.OnAnswer(0, std::string(400, 'a'), 5, trip);
  window.OnAnswer(1000, std::string(1000, 'b'), 5, trip);
  std::string out(3000, '\0');
  bool runEnded = false;
  EXPECT_EQ(window.Deliver(out.data(), 3000, runEnded), 400);
  EXPECT_TRUE(runEnded);
  EXPECT_EQ(window.NextDeliver(), 400);
  // The old answer at 1000 fits no request of the new run.
  EXPECT_EQ(window.OnAnswer(1000, std::string(1000, 'b'), 6, trip), CReadWindow::Fit::kDropped);
  ASSERT_TRUE(window.NextRequest(6, offset, length));
  EXPECT_EQ(offset, 400);
  EXPECT_EQ(length, 1000);
}

// --- whole reads through the relay ---------------------------------------------------

// One file in memory, served whole, or only up to `servedEnd` (the bytes after it are
// not verified yet). Remembers each offset it was asked for.
class MemoryFiles : public ISharedFiles {
 public:
  MemoryFiles(std::string key, std::string bytes, int64_t servedEnd = INT64_MAX)
      : key_(std::move(key)), bytes_(std::move(bytes)), servedEnd_(servedEnd) {}
  // Offsets asked for, in the order they were asked.
  std::vector<int64_t> Asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  std::vector<Entry> ListShared(const std::atomic<bool>*) override { return {{key_, true, {}}}; }
  bool VerifiedBlocks(const std::string& key, bool& full, std::vector<BlockId>& ids) override {
    full = true;
    ids.clear();
    return key == key_;
  }
  SharedRead ReadVerified(const std::string& key, int64_t offset, void* buffer,
                          int64_t length) override {
    if (key != key_) return {SharedRead::Status::kNotShared, 0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(offset);
    }
    if (offset >= static_cast<int64_t>(bytes_.size())) return {SharedRead::Status::kEndOfFile, 0};
    if (offset >= servedEnd_) return {SharedRead::Status::kNotShared, 0};
    const int64_t count = std::min({length, static_cast<int64_t>(bytes_.size()) - offset,
                                    servedEnd_ - offset});
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return {SharedRead::Status::kData, count};
  }

 private:
  const std::string key_;
  const std::string bytes_;
  const int64_t servedEnd_;
  mutable std::mutex mutex_;
  std::vector<int64_t> asked_;  // under mutex_
};

platform::Ipv4Address Loopback() {
  platform::Ipv4Address ip = 0;
  platform::ParseIpv4("127.0.0.1", ip);
  return ip;
}

PeerRecord LoopbackPeer(uint16_t port) {
  PeerRecord peer;
  peer.publicIp = "127.0.0.1";
  peer.publicPort = port;
  peer.localIp = "127.0.0.1";
  peer.localPort = port;
  return peer;
}

// Reads all of `size` bytes as the engine does: the rest of the range as the count,
// a buffer of a few units as the room.
std::string ReadAll(CP2PSessionOnUDP& session, const std::string& key, size_t size) {
  std::string out(size, '\0');
  int64_t offset = 0;
  while (offset < static_cast<int64_t>(size)) {
    const int left = static_cast<int>(static_cast<int64_t>(size) - offset);
    const NetRead read =
        session.Read(key, out.data() + offset, std::min(left, 21480), offset, left, true);
    if (!read.HasData()) {
      ADD_FAILURE() << "read failed at " << offset;
      break;
    }
    offset += read.count;
  }
  return out;
}

const std::string kKey = "0123456789abcdef0123456789abcdef";

// An accept service serving `files`, reached through a relay that spoils the traffic
// as `faults` say; sessions read from Address(). `samePublicIp`: both sides behind
// one public address (the larger read unit).
class RelayedService {
 public:
  RelayedService(ISharedFiles& files, const kttest::UdpRelay::Faults& faults,
                 bool samePublicIp = false)
      : relay_(faults), samePublicIp_(samePublicIp) {
    if (!relay_.Start()) return;
    P2PSessionContext serving;
    serving.bindAddress = Loopback();
    serving.publicIp = samePublicIp ? "127.0.0.1" : "10.0.0.1";
    serving.sharedFiles = &files;
    const PeerRecord requester = LoopbackPeer(relay_.Back().port);
    service_ = std::make_unique<CP2PAcceptService>(serving, requester);
    if (!service_->Introduce(requester)) return;
    relay_.SetServer(service_->LocalEndpoint());
    ready_ = true;
  }
  bool Ready() const { return ready_; }
  platform::UdpEndpoint Address() const { return relay_.Front(); }
  kttest::UdpRelay::Counts Totals() const { return relay_.Totals(); }
  // A session attached to the service; null when it cannot open.
  std::unique_ptr<CP2PSessionOnUDP> Session() const {
    P2PSessionContext reading;
    reading.bindAddress = Loopback();
    reading.publicIp = samePublicIp_ ? "127.0.0.1" : "10.0.0.2";
    auto session = std::make_unique<CP2PSessionOnUDP>(reading, LoopbackPeer(Address().port));
    return session->Attach(Address()) ? std::move(session) : nullptr;
  }

 private:
  kttest::UdpRelay relay_;
  const bool samePublicIp_;
  std::unique_ptr<CP2PAcceptService> service_;
  bool ready_ = false;
};

struct RelayCase {
  const char* name;
  kttest::UdpRelay::Faults faults;
  bool samePublicIp;  // 40,960-byte reads
};

class WindowedReadThroughRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(WindowedReadThroughRelay, EveryByteArrivesRight) {
  const RelayCase& c = GetParam();
  const std::string bytes = Pattern(c.samePublicIp ? 2000000 : 400000);
  MemoryFiles files(kKey, bytes);
  RelayedService served(files, c.faults, c.samePublicIp);
  ASSERT_TRUE(served.Ready());
  const std::unique_ptr<CP2PSessionOnUDP> reader = served.Session();
  ASSERT_NE(reader, nullptr);
  CP2PSessionOnUDP& session = *reader;
  EXPECT_EQ(session.ReadUnit(), c.samePublicIp ? CP2PSessionOnUDP::kSameAddressReadUnit
                                               : CP2PSessionOnUDP::kReadUnit);

  EXPECT_TRUE(ReadAll(session, kKey, bytes.size()) == bytes);
  const kttest::UdpRelay::Counts counts = served.Totals();
  if (c.faults.drop > 0) {
    EXPECT_GT(counts.dropped, 0u);
  }
  if (c.faults.reorder > 0) {
    EXPECT_GT(counts.reordered, 0u);
  }
  if (c.faults.duplicate > 0) {
    EXPECT_GT(counts.duplicated, 0u);
  }
}

// As the engine reads: one session kept for block after block, each read given the
// rest of the block as its count and a buffer of about twenty units as its room.
TEST(WindowedReadTest, OneSessionReadsBlockAfterBlockAsTheEngineAsks) {
  constexpr int64_t kBlock = 1048576;
  const std::string bytes = Pattern(3 * kBlock);
  // Served as a completed file on disk, through the store's own reader.
  kttest::TempDir dir;
  const std::string path = dir.File("package.bin");
  std::ofstream(path, std::ios::binary) << bytes;
  CSharedFileStore& files = CSharedFileStore::Instance();
  files.AddCompletedFile(kKey, path);
  RelayedService served(files, {0.01, 0, 0.01, 0, 5});
  ASSERT_TRUE(served.Ready());
  const std::unique_ptr<CP2PSessionOnUDP> reader = served.Session();
  ASSERT_NE(reader, nullptr);
  CP2PSessionOnUDP& session = *reader;

  std::string out(bytes.size(), '\0');
  // Block 2 starts where block 1 ended; block 0 lies before both.
  for (int64_t block : {1, 2, 0}) {
    int64_t done = 0;
    while (done < kBlock) {
      const int64_t at = block * kBlock + done;
      const int room = static_cast<int>(std::min<int64_t>(21480, kBlock - done));
      const NetRead read = session.Read(kKey, out.data() + at, room, at,
                                        static_cast<int>(kBlock - done), true);
      ASSERT_TRUE(read.HasData()) << "block " << block << " at " << done;
      done += read.count;
    }
  }
  EXPECT_TRUE(out == bytes);
}

// Reads block `block` of `size` bytes as the engine does (room of about twenty units,
// the rest of the block as the count), after telling the session it will read on to
// `aheadEnd` (0: nothing said). False at the first read that brings no data.
bool ReadBlockInto(CP2PSessionOnUDP& session, std::string& out, int64_t block, int64_t size,
                   int64_t aheadEnd) {
  if (aheadEnd > 0) session.AllowReadAhead(aheadEnd);
  int64_t done = 0;
  while (done < size) {
    const int64_t at = block * size + done;
    const int room = static_cast<int>(std::min<int64_t>(21480, size - done));
    const NetRead read =
        session.Read(kKey, out.data() + at, room, at, static_cast<int>(size - done), true);
    if (!read.HasData()) return false;
    done += read.count;
  }
  return true;
}

// Blocks of the size the engine uses, not a multiple of the read unit: the last
// request before each limit is cut short.
constexpr int64_t kAheadBlock = 262144;

// Told to read on, the session keeps its run from block to block, and every byte is
// right under loss and reordering. The hints end half a unit before a block's end,
// so a run that goes on never asks for a block's first byte; a run started afresh
// there would, and so would one cut at the end of each read (no read-ahead). A read elsewhere then starts a run of its own and is right too.
TEST(WindowedReadTest, ReadAheadKeepsTheRunAcrossBlocksAndAReadElsewhereStartsAfresh) {
  const RelayCase cases[] = {{"Clean", {}, false},
                             {"LossReorderDuplicate", {0.03, 0.05, 0.1, 0, 5}, false}};
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Pattern(6 * kAheadBlock);
    MemoryFiles files(kKey, bytes);
    RelayedService served(files, c.faults);
    ASSERT_TRUE(served.Ready());
    const std::unique_ptr<CP2PSessionOnUDP> session = served.Session();
    ASSERT_NE(session, nullptr);

    std::string out(bytes.size(), '\0');
    for (int64_t block : {0, 1, 2}) {
      ASSERT_TRUE(
          ReadBlockInto(*session, out, block, kAheadBlock, (block + 2) * kAheadBlock - 500))
          << "block " << block;
    }
    const std::vector<int64_t> inOrder = files.Asked();
    for (int64_t block : {1, 2, 3}) {
      EXPECT_EQ(std::count(inOrder.begin(), inOrder.end(), block * kAheadBlock), 0)
          << "a run started afresh at block " << block;
    }

    // Elsewhere, told to read on as before, and then back after the first blocks.
    ASSERT_TRUE(ReadBlockInto(*session, out, 5, kAheadBlock, 6 * kAheadBlock));
    ASSERT_TRUE(ReadBlockInto(*session, out, 3, kAheadBlock, 0));
    ASSERT_TRUE(ReadBlockInto(*session, out, 4, kAheadBlock, 0));
    EXPECT_TRUE(out == bytes);
  }
}

// A peer that holds only the first block refuses everything after it: the read of
// that block still completes, with every byte right, and the next block fails.
TEST(WindowedReadTest, RefusedReadAheadEndsItAndTheCurrentReadCompletes) {
  for (int64_t held : {kAheadBlock, int64_t{256000}}) {  // cut within a read unit, or at one
    SCOPED_TRACE(held);
    const std::string bytes = Pattern(3 * kAheadBlock);
    MemoryFiles files(kKey, bytes, held);
    RelayedService served(files, {0.02, 0.02, 0, 0, 9});
    ASSERT_TRUE(served.Ready());
    const std::unique_ptr<CP2PSessionOnUDP> session = served.Session();
    ASSERT_NE(session, nullptr);

    std::string out(bytes.size(), '\0');
    session->AllowReadAhead(3 * kAheadBlock);
    int64_t done = 0;
    while (done < held) {
      const NetRead read = session->Read(kKey, out.data() + done,
                                         static_cast<int>(std::min<int64_t>(21480, held - done)),
                                         done, static_cast<int>(held - done), true);
      ASSERT_TRUE(read.HasData()) << "at " << done;
      done += read.count;
    }
    EXPECT_TRUE(out.compare(0, static_cast<size_t>(held), bytes, 0, static_cast<size_t>(held)) == 0);
    const NetRead after = session->Read(kKey, out.data() + held, 1000, held, 1000, true);
    EXPECT_FALSE(after.HasData());
  }
}

// Told to read on past the end of the file, the session gets refusals for what it
// asked early. When it has turned to another range before they come, they are not
// that range's failure.
TEST(WindowedReadTest, RefusalsForARunLeftBehindDoNotFailTheNextRead) {
  constexpr int64_t kSize = 200000;
  const std::string bytes = Pattern(kSize);
  MemoryFiles files(kKey, bytes);
  RelayedService served(files, {0, 0, 0, 5, 1});
  ASSERT_TRUE(served.Ready());
  const std::unique_ptr<CP2PSessionOnUDP> session = served.Session();
  ASSERT_NE(session, nullptr);
  // The window grows while the file is read once.
  ASSERT_TRUE(ReadAll(*session, kKey, bytes.size()) == bytes);
  ASSERT_GT(session->Window().Window(), kSize / session->ReadUnit());

  // All of the file and some past its end asked at once; one unit taken.
  session->AllowReadAhead(2 * kSize);
  std::string out(bytes.size(), '\0');
  NetRead read = session->Read(kKey, out.data(), 1000, 0, static_cast<int>(kSize), true);
  ASSERT_TRUE(read.HasData());
  // Then elsewhere, while the refusals are on their way; off the old run's units, so
  // its answers fit no request and the read waits for its own.
  const int64_t from = kSize / 2 + 500;
  for (int64_t done = from; done < kSize; done += read.count) {
    read = session->Read(kKey, out.data() + done, static_cast<int>(kSize - done), done,
                         static_cast<int>(kSize - done), true);
    ASSERT_TRUE(read.HasData()) << "at " << done;
  }
  EXPECT_TRUE(out.compare(from, std::string::npos, bytes, from) == 0);
}

TEST(AcceptServiceTest, AnswerAskedForMoreThanADatagramCarriesIsCutToFit) {
  const std::string bytes = Pattern(200000);
  MemoryFiles files(kKey, bytes);
  RelayedService served(files, {});
  ASSERT_TRUE(served.Ready());

  platform::UdpSocket asker;
  ASSERT_TRUE(asker.Open() && asker.Bind(Loopback(), 0) && asker.SetReceiveTimeout(5000));
  ASSERT_TRUE(asker.SendTo(p2p::BuildReadFile(kKey, 0, 100000), served.Address()));
  std::vector<char> buffer(platform::kMaxUdpPayload);
  p2p::ReadFileAnswerView answer;
  for (;;) {  // the hole-punching burst comes first
    platform::UdpEndpoint from;
    const long got = asker.ReceiveFrom(buffer.data(), buffer.size(), from);
    ASSERT_GT(got, 0) << "no answer";
    if (p2p::ParseReadFileResView(std::string_view(buffer.data(), static_cast<size_t>(got)),
                                  answer)) {
      break;
    }
  }
  ASSERT_EQ(answer.status, p2p::ReadFileAnswer::Status::kOk);
  EXPECT_EQ(static_cast<int64_t>(answer.data.size()), p2p::ReadAnswerRoom(kKey, 0));
  EXPECT_EQ(answer.data, std::string_view(bytes).substr(0, answer.data.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WindowedReadThroughRelay,
    ::testing::Values(RelayCase{"Clean", {}, false},
                      RelayCase{"LossReorderDuplicate", {0.05, 0.05, 0.1, 0, 7}, false},
                      RelayCase{"DelayedAndLossy", {0.03, 0.02, 0.05, 5, 11}, false},
                      RelayCase{"SameAddressUnitsLossy", {0.03, 0.15, 0.15, 0, 3}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer written for these tests: it answers from `bytes`, but in its own way.
class ScriptedPeer {
 public:
  enum class Style {
    kOldestOnly,        // per datagram received, answers the oldest request it holds
    kStaleAnswersToo,   // answers each request, after a wrong answer for the one before
  };
  ScriptedPeer(Style style, std::string bytes) : style_(style), bytes_(std::move(bytes)) {
    EXPECT_TRUE(socket_.Open() && socket_.Bind(Loopback(), 0) && socket_.LocalEndpoint(address_));
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    stop_.store(true);
    thread_.join();
  }
  platform::UdpEndpoint Address() const { return address_; }
  // The most requests it held unanswered at once.
  size_t MaxWaiting() const { return maxWaiting_.load(); }

 private:
  void Answer(int64_t offset, int64_t length, const platform::UdpEndpoint& to, char fill = 0) {
    std::string answer = p2p::BuildReadFileResHeader(kKey, offset);
    const size_t count = static_cast<size_t>(
        std::min<int64_t>(length, static_cast<int64_t>(bytes_.size()) - offset));
    if (fill == 0) {
      answer.append(bytes_, static_cast<size_t>(offset), count);
    } else {
      answer.append(count, fill);
    }
    socket_.SendTo(answer, to);
  }

  void Run() {
    std::vector<char> buffer(platform::kMaxUdpPayload);
    std::map<int64_t, int64_t> waiting;  // offset -> length
    bool started = false;
    while (!stop_.load()) {
      if (!socket_.WaitReadable(20)) continue;
      platform::UdpEndpoint from;
      const long got = socket_.ReceiveFrom(buffer.data(), buffer.size(), from);
      if (got < 0) continue;
      p2p::ReadFileRequestView request;
      if (!p2p::ParseReadFileView(std::string_view(buffer.data(), static_cast<size_t>(got)),
                                  request)) {
        continue;
      }
      if (style_ == Style::kStaleAnswersToo) {
        if (request.offset >= 1000) Answer(request.offset - 1000, 1000, from, 'X');
        Answer(request.offset, request.length, from);
        continue;
      }
      waiting[request.offset] = request.length;
      if (waiting.size() == 1 && !started) {
        // Before the first answer, everything the session sent at once is taken in.
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (socket_.WaitReadable(0)) {
          const long more = socket_.ReceiveFrom(buffer.data(), buffer.size(), from);
          if (more > 0 && p2p::ParseReadFileView(
                              std::string_view(buffer.data(), static_cast<size_t>(more)), request)) {
            waiting[request.offset] = request.length;
          }
        }
      }
      maxWaiting_.store(std::max(maxWaiting_.load(), waiting.size()));
      const auto oldest = waiting.begin();
      Answer(oldest->first, oldest->second, from);
      waiting.erase(oldest);
    }
  }

  const Style style_;
  const std::string bytes_;
  platform::UdpSocket socket_;
  platform::UdpEndpoint address_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> maxWaiting_{0};
  std::thread thread_;
};

TEST(WindowedReadTest, PeersThatAnswerTheirOwnWayAreReadRight) {
  struct Case {
    const char* name;
    ScriptedPeer::Style style;
  };
  const Case cases[] = {{"one request at a time", ScriptedPeer::Style::kOldestOnly},
                        {"stale answers after fresh ones", ScriptedPeer::Style::kStaleAnswersToo}};
  const std::string bytes = Pattern(120000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.style, bytes);
    P2PSessionContext reading;
    reading.bindAddress = Loopback();
    reading.publicIp = "10.0.0.2";
    CP2PSessionOnUDP session(reading, LoopbackPeer(peer.Address().port));
    ASSERT_TRUE(session.Attach(peer.Address()));
    EXPECT_TRUE(ReadAll(session, kKey, bytes.size()) == bytes);
    if (c.style == ScriptedPeer::Style::kOldestOnly) {
      EXPECT_GT(peer.MaxWaiting(), 1u) << "the session never had two requests out";
    }
  }
}

// The speed test's requests go out together, so that a peer across a long line
// answers them within one round trip: this peer holds its answers until every
// request of the test has come (or half a second passed) and then answers them all.
TEST(SpeedTestTest, RequestsGoOutTogetherAndEveryAnswerCounts) {
  platform::UdpSocket peerSocket;
  platform::UdpEndpoint peerAddress;
  ASSERT_TRUE(peerSocket.Open() && peerSocket.Bind(Loopback(), 0) &&
              peerSocket.LocalEndpoint(peerAddress));
  std::atomic<size_t> mostHeld{0};
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    std::vector<char> buffer(platform::kMaxUdpPayload);
    std::vector<std::pair<platform::UdpEndpoint, int64_t>> held;
    auto until = std::chrono::steady_clock::time_point::max();
    while (!stop.load()) {
      if (peerSocket.WaitReadable(10)) {
        platform::UdpEndpoint from;
        const long got = peerSocket.ReceiveFrom(buffer.data(), buffer.size(), from);
        int64_t size = 0;
        const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
        if (p2p::ParseTestSpeed(p2p::CP2PMessage::Parse(buffer.data(), length), size)) {
          const auto now = std::chrono::steady_clock::now();
          if (held.empty()) until = now + std::chrono::milliseconds(500);
          held.emplace_back(from, size);
          mostHeld.store(std::max(mostHeld.load(), held.size()));
        }
      }
      if (held.size() < static_cast<size_t>(CP2PSessionOnUDP::kSpeedTestAnswers) &&
          std::chrono::steady_clock::now() < until) {
        continue;
      }
      for (const auto& [to, size] : held) {
        if (peerSocket.SendTo(p2p::BuildTestSpeedRes(size), to)) ++answered;
      }
      held.clear();
      until = std::chrono::steady_clock::time_point::max();
    }
  });
  P2PSessionContext reading;
  reading.bindAddress = Loopback();
  reading.publicIp = "10.0.0.2";
  CP2PSessionOnUDP session(reading, LoopbackPeer(peerAddress.port));
  ASSERT_TRUE(session.Attach(peerAddress));
  EXPECT_GT(session.TestSpeed(), 0);
  stop.store(true);
  peer.join();
  EXPECT_EQ(mostHeld.load(), static_cast<size_t>(CP2PSessionOnUDP::kSpeedTestAnswers))
      << "the requests did not go out together";
  EXPECT_EQ(answered.load(), CP2PSessionOnUDP::kSpeedTestAnswers);
}

// A stop ends a hole punch under way at once: the punch to a peer that never answers
// waits seconds per try, and a task being stopped must not wait them out.
TEST(SessionStopTest, APunchUnderWayEndsWhenTheStopIsSet) {
  platform::UdpSocket server;  // a rendezvous server that never answers
  platform::UdpEndpoint serverAddress;
  ASSERT_TRUE(server.Open() && server.Bind(Loopback(), 0) && server.LocalEndpoint(serverAddress));
  P2PSessionContext context;
  context.server = serverAddress;
  context.bindAddress = Loopback();
  context.publicIp = "10.0.0.2";
  context.localIp = "127.0.0.1";
  CP2PSessionOnUDP session(context, LoopbackPeer(9));
  std::atomic<bool> stop{false};
  session.SetStopFlag(&stop);
  std::atomic<int> punched{-1};
  std::thread punch([&] { punched.store(session.Bind() && session.MakeHole() ? 1 : 0); });
  // Every "MAKE_HOLE" the server hears; the first one means a try is under way.
  std::vector<char> buffer(platform::kMaxUdpPayload);
  auto makeHoles = [&](int waitMs) {
    int count = 0;
    while (server.WaitReadable(waitMs)) {
      platform::UdpEndpoint from;
      const long got = server.ReceiveFrom(buffer.data(), buffer.size(), from);
      if (got > 0 && p2p::CP2PMessage::Parse(buffer.data(), static_cast<size_t>(got)).Type() ==
                         p2p::MessageType::kMakeHole) {
        ++count;
        if (waitMs > 0) break;
      }
    }
    return count;
  };
  EXPECT_EQ(makeHoles(5000), 1);
  stop.store(true);
  punch.join();
  EXPECT_EQ(punched.load(), 0);
  EXPECT_EQ(makeHoles(0), 0) << "a second try went out after the stop";
}

}  // namespace
