/*
 * Exercises the peer bookkeeping behind a download: parsing peer and server records, the
 * speed-ranked list that hands out a source per block and counts the threads on each, and the
 * waiting and black lists. Tests build records with the Peer and Server helpers, insert them, and
 * read the ranking back through Snapshot, so expected vectors are in ranking order. Each
 * successful SelectForBlock should raise the chosen source's reference count by one, and each
 * Release should lower it again. The last test runs six threads against one server to check that
 * the count never passes kServerReferenceLimit.
 */
#include "p2sp/peer_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/log_capture.h"

namespace {

// The default speed of -1 matches what FromPeerString leaves on its own, as the first test checks.
PeerRecord Peer(const std::string& text, int speed = -1) {
  PeerRecord peer = PeerRecord::FromPeerString(text);
  peer.speed = speed;
  return peer;
}

// Servers get kServerSpeed, which makes them a fixed yardstick that measured peers rank above or
// below.
PeerRecord Server(const std::string& url) {
  PeerRecord server = PeerRecord::FromUrl(url);
  server.speed = PeerRecord::kServerSpeed;
  return server;
}

// Turns the ranking into Describe strings so a whole order can be compared in one EXPECT_EQ.
std::vector<std::string> Order(const CPeerList& list) {
  std::vector<std::string> order;
  for (const PeerRecord& peer : list.Snapshot()) order.push_back(peer.Describe());
  return order;
}

TEST(PeerRecordTest, FromPeerString) {
  struct Case {
    std::string text;
    std::string publicIp;
    uint16_t publicPort;
    std::string localIp;
    uint16_t localPort;
  } cases[] = {
      {"1.2.3.4:5000", "1.2.3.4", 5000, "", 0},
      {"1.2.3.4:5000;10.0.0.2:6000", "1.2.3.4", 5000, "10.0.0.2", 6000},
      {"1.2.3.4", "", 0, "", 0},  // no port: no address
      {"1.2.3.4:5000;10.0.0.2", "1.2.3.4", 5000, "", 0},
      {";10.0.0.2:6000", "", 0, "10.0.0.2", 6000},
  };
  // Texts are "public;local". A half without a port gives an empty address and port 0, and a
  // leading semicolon leaves only the local half.
  for (const Case& c : cases) {
    const PeerRecord peer = PeerRecord::FromPeerString(c.text);
    EXPECT_EQ(peer.publicIp, c.publicIp) << c.text;
    EXPECT_EQ(peer.publicPort, c.publicPort) << c.text;
    EXPECT_EQ(peer.localIp, c.localIp) << c.text;
    EXPECT_EQ(peer.localPort, c.localPort) << c.text;
    EXPECT_FALSE(peer.IsServer());
    EXPECT_EQ(peer.speed, -1);
  }
}

TEST(PeerRecordTest, ServerRecordAndIdentity) {
  const PeerRecord server = PeerRecord::FromUrl("http://127.0.0.1:8080/pkg.exe");
  EXPECT_TRUE(server.IsServer());
  EXPECT_TRUE(server.whole);
  // A server keeps its URL in both address fields, so address comparisons treat the URL as its
  // identity.
  EXPECT_EQ(server.publicIp, server.url);
  EXPECT_EQ(server.localIp, server.url);
  EXPECT_EQ(server.Describe(), "http://127.0.0.1:8080/pkg.exe");

  const PeerRecord a = Peer("1.2.3.4:5000;10.0.0.2:6000");
  const PeerRecord otherLocal = Peer("1.2.3.4:5000;10.0.0.2:6001");
  // SamePeer needs both the public and the local address to match, while SamePublicAddress looks
  // at the public half alone.
  EXPECT_TRUE(a.SamePeer(Peer("1.2.3.4:5000;10.0.0.2:6000")));
  EXPECT_FALSE(a.SamePeer(otherLocal));
  EXPECT_TRUE(a.SamePublicAddress(otherLocal));
  EXPECT_EQ(a.Describe(), "1.2.3.4:5000");

  PeerRecord behindUs = a;
  EXPECT_TRUE(behindUs.ResolveSamePublicIp("1.2.3.4"));
  EXPECT_TRUE(behindUs.ResolveSamePublicIp("9.9.9.9"));  // worked out once
  PeerRecord elsewhere = a;
  EXPECT_FALSE(elsewhere.ResolveSamePublicIp("9.9.9.9"));
}

TEST(SortedPeerListTest, RanksBySpeedNewestFirstAmongEqual) {
  CSortedPeerList list;
  list.Insert(Server("http://a/"));
  list.Insert(Server("http://b/"));
  list.Insert(Peer("5.5.5.5:1", 50));
  list.Insert(Peer("1.1.1.1:1", 150000));                    // faster than a server: tried first
  list.Insert(Peer("2.2.2.2:2", PeerRecord::kServerSpeed));  // as fast: newest first
  EXPECT_EQ(Order(list), (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2", "http://b/",
                                                   "http://a/", "5.5.5.5:1"}));
}

std::vector<BlockId> Ids(std::initializer_list<int> values) {
  std::vector<BlockId> ids;
  for (int value : values) ids.push_back(BlockId(value));
  return ids;
}

TEST(SortedPeerListTest, MeasuredThroughputDecidesTheRank) {
  CSortedPeerList list;
  list.Insert(Server("http://a/f"));
  list.Insert(Peer("1.1.1.1:1", 3000));  // a slow first guess from the peer test
  list.Insert(Peer("2.2.2.2:2", 2000));
  ASSERT_EQ(Order(list), (std::vector<std::string>{"http://a/f", "1.1.1.1:1", "2.2.2.2:2"}));
  // Blocks came from the peer at 50 MB/s and from the server at 20 MB/s.
  list.RecordThroughput(Peer("2.2.2.2:2"), 50000000);
  list.RecordThroughput(Server("http://a/f"), 20000000);
  EXPECT_EQ(Order(list), (std::vector<std::string>{"2.2.2.2:2", "http://a/f", "1.1.1.1:1"}));
  // Later blocks are averaged in: one slow block does not throw a fast source back.
  list.RecordThroughput(Peer("2.2.2.2:2"), 10000000);
  EXPECT_EQ(Order(list).front(), "2.2.2.2:2");
  // The expected 40,000,000 is three quarters of the old 50,000,000 plus a quarter of the new
  // 10,000,000.
  EXPECT_EQ(list.Snapshot().front().speed, 40000000);
  // Ten more blocks at 10 MB/s pull the average under the server's 20 MB/s, so the server leads
  // again.
  for (int i = 0; i < 10; ++i) list.RecordThroughput(Peer("2.2.2.2:2"), 10000000);
  EXPECT_EQ(Order(list).front(), "http://a/f");
  // Nothing measured, or a source no longer listed, changes nothing.
  list.RecordThroughput(Peer("1.1.1.1:1"), 0);
  list.RecordThroughput(Peer("9.9.9.9:9"), 90000000);
  EXPECT_EQ(Order(list).back(), "1.1.1.1:1");
  EXPECT_EQ(list.Size(), 3u);
}

TEST(SortedPeerListTest, WhoMayServeABlock) {
  // Builds a peer holding the given block ids and already serving `reference` threads.
  auto holding = [](std::vector<int> ids, int reference) {
    PeerRecord peer = Peer("1.1.1.1:1", 10);
    for (int id : ids) peer.finishedIds.push_back(BlockId(id));
    peer.reference = reference;
    return peer;
  };
  PeerRecord server1 = Server("http://s/"), server2 = Server("http://s/");
  server1.reference = 1;
  server2.reference = 2;
  PeerRecord whole = holding({}, 3);
  whole.whole = true;
  struct Case {
    const char* name;
    PeerRecord peer;
    bool serves;
  } cases[] = {
      {"server below its limit", server1, true},
      {"server at its limit", server2, false},
      {"peer holding the block", holding({2, 7}, 3), true},
      {"peer at its limit", holding({7}, 4), false},
      {"peer holding the whole file", whole, true},
      {"peer holding nothing", holding({}, 0), false},
      {"peer holding other blocks", holding({1, 2}, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSortedPeerList list;
    list.Insert(c.peer);
    PeerRecord chosen;
    // Every case asks for block 7, so only holders of block 7 or of the whole file qualify.
    ASSERT_EQ(list.SelectForBlock(BlockId(7), chosen), c.serves);
    const int reference = list.Snapshot()[0].reference;
    // Success raises the stored count by one and hands back a copy carrying the raised count;
    // failure leaves the count as it was.
    EXPECT_EQ(reference, c.peer.reference + (c.serves ? 1 : 0));
    if (c.serves) {
      EXPECT_EQ(chosen.reference, reference);
    }
  }
}

// The source a thread can read on from is asked first, but only where it may serve
// the block and no source that may serve it is clearly faster; otherwise the ranking
// decides as always.
TEST(SortedPeerListTest, PreferredSourceFirstWhenItMayServe) {
  struct Case {
    const char* name;
    PeerRecord preferred;
    int busyOnSlow;  // threads already on the slow server
    int fastSpeed;   // the slow server's is kServerSpeed
    std::string expected;
  };
  // near is 1000 above the slow server's speed, inside the margin; a source at exactly the margin
  // still loses to the preferred one, and one at margin + 1 wins.
  const int near = PeerRecord::kServerSpeed + 1000;
  const int margin = static_cast<int>(CSortedPeerList::kPreferredMargin * PeerRecord::kServerSpeed);
  const Case cases[] = {
      {"slow server preferred", Server("http://slow/"), 0, near, "http://slow/"},
      {"at the margin", Server("http://slow/"), 0, margin, "http://slow/"},
      {"clearly faster source", Server("http://slow/"), 0, margin + 1, "http://fast/"},
      {"slow server full", Server("http://slow/"), 2, near, "http://fast/"},
      {"not in the list", Server("http://gone/"), 0, near, "http://fast/"},
      {"peer without the block", Peer("3.3.3.3:1;10.0.0.3:1"), 0, near, "http://fast/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSortedPeerList list;
    PeerRecord fast = Server("http://fast/");
    fast.speed = c.fastSpeed;
    list.Insert(fast);
    list.Insert(Server("http://slow/"));
    list.Insert(Peer("3.3.3.3:1;10.0.0.3:1", 50));
    PeerRecord chosen;
    // Each pass adds a thread to the slow server; two passes bring it to its limit, so it can no
    // longer serve and the ranking picks the fast one.
    for (int i = 0; i < c.busyOnSlow; ++i) {
      const PeerRecord slow = Server("http://slow/");
      ASSERT_TRUE(list.SelectForBlock(BlockId(5), chosen, &slow));
      ASSERT_EQ(chosen.Describe(), "http://slow/");
    }
    ASSERT_TRUE(list.SelectForBlock(BlockId(5), chosen, &c.preferred));
    EXPECT_EQ(chosen.Describe(), c.expected);
  }
}

// A thread reading a block from a server leaves it only for a peer that may take the
// block now and has shown more than the margin over that server's speed.
TEST(SortedPeerListTest, FasterPeerMayServe) {
  // The reader is a server at kServerSpeed, so a peer needs more than margin to be clearly faster.
  const int margin = static_cast<int>(CSortedPeerList::kPreferredMargin * PeerRecord::kServerSpeed);
  auto peer = [](int speed, std::vector<int> ids, int reference = 0) {
    PeerRecord record = Peer("4.4.4.4:1;10.0.0.4:1", speed);
    for (int id : ids) record.finishedIds.push_back(BlockId(id));
    record.reference = reference;
    return record;
  };
  PeerRecord fastServer = Server("http://fast/");
  fastServer.speed = 10 * PeerRecord::kServerSpeed;
  struct Case {
    const char* name;
    PeerRecord other;
    const char* reader;  // the server the thread reads from
    bool leaves;
  } cases[] = {
      {"faster peer holding the block", peer(margin + 1, {3}), "http://slow/", true},
      {"peer at the margin", peer(margin, {3}), "http://slow/", false},
      {"faster peer without the block", peer(margin + 1, {2, 4}), "http://slow/", false},
      {"faster peer at its limit", peer(margin + 1, {3}, PeerRecord::kPeerReferenceLimit),
       "http://slow/", false},
      {"faster server", fastServer, "http://slow/", false},
      {"reader not listed", peer(margin + 1, {3}), "http://gone/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSortedPeerList list;
    list.Insert(Server("http://slow/"));
    list.Insert(c.other);
    EXPECT_EQ(list.FasterPeerMayServe(BlockId(3), Server(c.reader)), c.leaves);
  }
}

// What other clients hold, as the lists know it: servers say nothing of it.
TEST(PeerListsTest, PeerBlocksLeaveServersOut) {
  CSortedPeerList ranked;
  ranked.Insert(Server("http://s/"));
  PeerRecord some = Peer("5.5.5.5:1;10.0.0.5:1", 10);
  some.finishedIds = {BlockId(2), BlockId(9)};
  ranked.Insert(some);
  BlockFlags held;
  // Only the peer's finished ids are marked, so just ids 2 and 9 are set.
  ranked.MarkPeerBlocks(held);
  for (int id = 1; id <= 10; ++id) EXPECT_EQ(held.Get(BlockId(id)), id == 2 || id == 9) << id;
  // The default BlockId is never marked.
  EXPECT_FALSE(held.Get(BlockId()));

  CUnhandledPeerList waiting;
  PeerRecord whole = Peer("6.6.6.6:1;10.0.0.6:1");
  whole.whole = true;
  waiting.Add(whole);
  // A whole-file peer in the waiting list marks every block, here shown with id 1000, but still
  // not the default id.
  waiting.MarkPeerBlocks(held);
  EXPECT_TRUE(held.Get(BlockId(1000)));
  EXPECT_FALSE(held.Get(BlockId()));
}

TEST(SortedPeerListTest, SelectionCountsAndReleasesThreads) {
  CSortedPeerList list;
  kttest::LogCapture log;
  PeerRecord chosen;
  // An empty list fails the selection and logs the error checked below.
  EXPECT_FALSE(list.SelectForBlock(BlockId(1), chosen));
  EXPECT_TRUE(log.Contains("[ERROR]: There is no valid peer!"));

  list.Insert(Server("http://s/"));
  PeerRecord peer = Peer("1.1.1.1:1;10.0.0.1:1", 200000);
  peer.finishedIds = Ids({3});
  list.Insert(peer);
  // The peer is faster than the server and holds block 3, so it is picked; it lacks block 5, so
  // the server takes the next two requests.
  ASSERT_TRUE(list.SelectForBlock(BlockId(3), chosen));
  EXPECT_EQ(chosen.Describe(), "1.1.1.1:1");
  ASSERT_TRUE(list.SelectForBlock(BlockId(5), chosen));
  EXPECT_EQ(chosen.Describe(), "http://s/");
  ASSERT_TRUE(list.SelectForBlock(BlockId(5), chosen));
  EXPECT_FALSE(list.SelectForBlock(BlockId(5), chosen));  // the server serves two threads at most
  list.Release(chosen);
  EXPECT_TRUE(list.SelectForBlock(BlockId(5), chosen));
  // Releasing more often than selecting leaves the server's count at 0, not below; the server is
  // at index 1 because the faster peer ranks first.
  for (int i = 0; i < 4; ++i) list.Release(chosen);
  EXPECT_EQ(list.Snapshot()[1].reference, 0);

  // A peer is the same peer only with the same local address too.
  const PeerRecord otherLocal = Peer("1.1.1.1:1;10.0.0.1:2");
  // Contains and Remove match with the local address too, so this record removes nothing.
  EXPECT_FALSE(list.Contains(otherLocal));
  list.Remove(otherLocal);
  EXPECT_EQ(list.Size(), 2u);
  list.Remove(peer);
  EXPECT_FALSE(list.Contains(peer));
  EXPECT_EQ(list.Size(), 1u);
}

TEST(SortedPeerListTest, BlocksAndWholeness) {
  CSortedPeerList list;
  PeerRecord original = Peer("1.1.1.1:1;10.0.0.1:1", 10);
  // This sets samePublicIpKnown, which AddBlock is expected to clear below.
  original.ResolveSamePublicIp("1.1.1.1");
  list.Insert(original);
  const PeerRecord moved = Peer("1.1.1.1:1;10.0.0.9:9");
  // AddBlock finds the stored peer by public address alone and takes on the new local address. A
  // repeated block is stored once.
  EXPECT_TRUE(list.AddBlock(moved, BlockId(7)));
  EXPECT_TRUE(list.AddBlock(moved, BlockId(7)));
  // An unlisted peer is refused.
  EXPECT_FALSE(list.AddBlock(Peer("9.9.9.9:9"), BlockId(7)));
  PeerRecord stored = list.Snapshot()[0];
  EXPECT_EQ(stored.localIp, "10.0.0.9");  // the newly reported local address
  EXPECT_EQ(stored.localPort, 9);
  EXPECT_FALSE(stored.samePublicIpKnown);
  EXPECT_EQ(stored.finishedIds, Ids({7}));

  list.SetBlocks(stored, Ids({1, 2}));
  EXPECT_EQ(list.Snapshot()[0].finishedIds, (Ids({1, 2})));
  list.SetWhole(stored, true);
  // Once the peer is whole, AddBlock still reports success but leaves finishedIds unchanged.
  EXPECT_TRUE(list.AddBlock(stored, BlockId(9)));  // a whole file needs no list
  EXPECT_EQ(list.Snapshot()[0].finishedIds, (Ids({1, 2})));
  EXPECT_TRUE(list.Snapshot()[0].whole);
}

TEST(PeerListsTest, UnhandledAndBlackLists) {
  CUnhandledPeerList unhandled;
  PeerRecord first = Peer("1.1.1.1:1");
  first.finishedIds = Ids({3});
  unhandled.Add(first);
  unhandled.Add(Peer("2.2.2.2:2"));
  // Reported again for another block while waiting: one entry, both blocks.
  EXPECT_TRUE(unhandled.Contains(first));
  // AddBlock merges into the waiting entry, so the popped record carries both 3 and 8.
  EXPECT_TRUE(unhandled.AddBlock(first, BlockId(8)));
  PeerRecord popped;
  // Pop is last in, first out.
  ASSERT_TRUE(unhandled.Pop(popped));
  EXPECT_EQ(popped.Describe(), "2.2.2.2:2");  // the last added is tested first
  ASSERT_TRUE(unhandled.Pop(popped));
  EXPECT_EQ(popped.finishedIds, (Ids({3, 8})));
  EXPECT_TRUE(unhandled.IsEmpty());
  EXPECT_FALSE(unhandled.Pop(popped));

  CBlackPeerList black;
  black.Add(first);
  EXPECT_TRUE(black.Contains(first));
  // The black list compares the port too, so the same IP with another port is not listed.
  EXPECT_FALSE(black.Contains(Peer("1.1.1.1:2")));
}

TEST(SortedPeerListTest, ThreadsNeverExceedTheServerLimit) {
  CSortedPeerList list;
  list.Insert(Server("http://s/"));
  std::atomic<int> inUse{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // inUse counts threads holding the server between selection and release, and most keeps the
    // highest count seen, raised with a compare-exchange loop.
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        PeerRecord chosen;
        if (!list.SelectForBlock(BlockId(1), chosen)) continue;
        const int now = ++inUse;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inUse;
        list.Release(chosen);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), PeerRecord::kServerReferenceLimit);
  // A final count of 0 shows every selection was matched by a release.
  EXPECT_EQ(list.Snapshot()[0].reference, 0);
}

}  // namespace
