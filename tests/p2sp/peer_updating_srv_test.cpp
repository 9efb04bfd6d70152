/*
 * Checks CPeerUpdatingSrv's start and stop handling and how it ranks servers and deals with
 * sources that deliver bad blocks. FakeServices stands in for the peer work, counting Start and
 * Stop calls and recording StopRequested at each. The tests use these to show that the stop flag
 * is clear when the work starts and set when it stops, and that the work starts once per run and
 * is stopped by the destructor. Services built without peer work rank servers alone and open no
 * peer session.
 */
#include "p2sp/peer_updating_srv.h"

#include <gtest/gtest.h>

namespace {

struct Calls {
  int starts = 0;
  int stops = 0;
  // Starts true so that a recorded false proves the flag was actually read at Start.
  bool stopFlagAtStart = true;
  bool stopFlagAtStop = false;
};

class FakeServices : public IPeerServices {
 public:
  FakeServices(Calls& calls, bool startable) : calls_(calls), startable_(startable) {}
  // Returns startable_ so that a test can drive the path where the work fails to start.
  bool Start(CPeerUpdatingSrv& owner) override {
    ++calls_.starts;
    calls_.stopFlagAtStart = owner.StopRequested();
    return startable_;
  }
  void Stop(CPeerUpdatingSrv& owner) override {
    ++calls_.stops;
    calls_.stopFlagAtStop = owner.StopRequested();
  }

 private:
  Calls& calls_;
  bool startable_;
};

TEST(PeerUpdatingSrvTest, StartsAndStopsThePeerWorkOnce) {
  Calls calls;
  {
    CPeerUpdatingSrv service(nullptr, nullptr, std::make_unique<FakeServices>(calls, true));
    // With nothing started, Stop must not reach the services.
    service.Stop();  // never started: nothing to wait for
    EXPECT_EQ(calls.stops, 0);
    EXPECT_TRUE(service.Start());
    // A second Start while running reports success without starting the work again.
    EXPECT_TRUE(service.Start());
    EXPECT_EQ(calls.starts, 1);
    EXPECT_FALSE(calls.stopFlagAtStart);
    EXPECT_FALSE(service.StopRequested());
    service.Stop();
    EXPECT_EQ(calls.stops, 1);
    EXPECT_TRUE(calls.stopFlagAtStop);
    // After a Stop the work starts anew; the destructor then stops it, which gives two starts and
    // two stops.
    EXPECT_TRUE(service.Start());
  }
  EXPECT_EQ(calls.starts, 2);
  EXPECT_EQ(calls.stops, 2);  // destruction stops the running work
}

TEST(PeerUpdatingSrvTest, WorkThatCannotStart) {
  Calls calls;
  CPeerUpdatingSrv service(nullptr, nullptr, std::make_unique<FakeServices>(calls, false));
  EXPECT_FALSE(service.Start());
  // A failed start leaves the stop flag set, and the later Stop does not call the services.
  EXPECT_TRUE(service.StopRequested());
  service.Stop();
  EXPECT_EQ(calls.stops, 0);
}

TEST(PeerUpdatingSrvTest, ServersAreRankedAtTheServerSpeed) {
  CPeerUpdatingSrv service(nullptr, nullptr);  // no peer work: servers alone
  EXPECT_TRUE(service.Start());
  service.AddServer("http://a/pkg.exe");
  service.AddServer("http://b/pkg.exe");
  const std::vector<PeerRecord> sorted = service.SortedPeers().Snapshot();
  ASSERT_EQ(sorted.size(), 2u);
  for (const PeerRecord& server : sorted) {
    EXPECT_EQ(server.speed, PeerRecord::kServerSpeed);
    EXPECT_TRUE(server.IsServer());
    EXPECT_TRUE(server.whole);
  }
  EXPECT_TRUE(service.UnhandledPeers().IsEmpty());
  EXPECT_TRUE(service.BlackPeers().IsEmpty());
}

}  // namespace

namespace {

TEST(PeerUpdatingSrvTest, PeerWithBadBlocksIsDroppedThenBlackListed) {
  CPeerUpdatingSrv service(nullptr, nullptr);
  service.AddServer("http://127.0.0.1:1/pkg");
  PeerRecord peer = PeerRecord::FromPeerString("198.51.100.7:5000;10.0.0.2:4000");
  peer.speed = 200000;
  PeerRecord other = PeerRecord::FromPeerString("198.51.100.8:5000");
  other.speed = 150000;
  service.SortedPeers().Insert(peer);
  service.SortedPeers().Insert(other);

  // First failure: out of the ranking, but it may come back after a new test.
  service.ReportBadBlock(peer);
  EXPECT_FALSE(service.SortedPeers().Contains(peer));
  EXPECT_FALSE(service.BlackPeers().Contains(peer));
  EXPECT_TRUE(service.SortedPeers().Contains(other));
  service.SortedPeers().Insert(peer);
  // Second failure in the same task: never tried again.
  service.ReportBadBlock(peer);
  EXPECT_FALSE(service.SortedPeers().Contains(peer));
  EXPECT_TRUE(service.BlackPeers().Contains(peer));
  EXPECT_FALSE(service.BlackPeers().Contains(other));
  service.ReportBadBlock(peer);
  EXPECT_EQ(service.BlackPeers().Size(), 1u);

  // A server that delivered a bad block stays: its blocks are fetched again.
  service.ReportBadBlock(PeerRecord::FromUrl("http://127.0.0.1:1/pkg"));
  service.ReportBadBlock(PeerRecord::FromUrl("http://127.0.0.1:1/pkg"));
  EXPECT_TRUE(service.SortedPeers().Contains(PeerRecord::FromUrl("http://127.0.0.1:1/pkg")));
  EXPECT_EQ(service.BlackPeers().Size(), 1u);
}

TEST(PeerUpdatingSrvTest, WithoutPeerServicesNoPeerSessionOpens) {
  CPeerUpdatingSrv service(nullptr, nullptr);
  // Without peer services there is no session to open, so nullptr comes back.
  EXPECT_EQ(service.OpenPeerSession(PeerRecord::FromPeerString("198.51.100.7:5000")), nullptr);
}

}  // namespace
