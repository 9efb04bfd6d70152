// The peer services wired into the download task, on loopback: two p2p_peer_child
// processes, each binding an address of its own, find each other through the
// rendezvous server; the second has no download server and must take every block
// from the first.
#include "p2sp/p2p_peer_services.h"

#include <gtest/gtest.h>

#include "tests/p2p/peer_children.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace kttest {
namespace {

class P2PPeerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = TestPackage::Make(dir_.Path(), 1536 * 1024 + 777, 128 * 1024);
    ASSERT_TRUE(rendezvous_.Start(kPython, {KT_RENDEZVOUS_SERVER, "--host", "127.0.0.1", "--port",
                                            "0", "--record", dir_.File("rendezvous.jsonl")}));
    ASSERT_TRUE(
        downloads_.Start(kPython, {KT_DOWNLOAD_SERVER, "--port", "0", "--root", dir_.Path()}));
    p2pServer_ = "127.0.0.1:" + std::to_string(rendezvous_.Port());
    url_ = "http://127.0.0.1:" + std::to_string(downloads_.Port()) + "/pkg.bin";
  }

  bool StartChild(ChildProcess& child, const std::string& out, const std::string& bindIp,
                  std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--bind", bindIp});
    const auto argv = PeerChildCommand({}, package_, dir_.File(out), p2pServer_, extra);
    return child.Start(argv[0], argv);
  }

  TempDir dir_;
  TestPackage package_;
  AnnouncedServer rendezvous_;
  AnnouncedServer downloads_;
  std::string p2pServer_;
  std::string url_;
};

TEST_F(P2PPeerServicesTest, EveryBlockComesFromThePeerWhenTheServerIsWithheld) {
  ChildProcess sharer;
  ASSERT_TRUE(StartChild(sharer, "a", "127.0.0.2", {"--server", url_, "--serve-seconds", "120"}));
  const auto first = ReadPeerChildResult(sharer, 60000);
  ASSERT_TRUE(first) << "the sharer did not finish";
  ASSERT_EQ(first->taskResult, 1);
  // Two threads may fetch the last block together, so a few bytes may come twice.
  EXPECT_GE(first->serverBytes, static_cast<int64_t>(package_.bytes.size()));
  EXPECT_EQ(first->p2pBytes, 0);

  ChildProcess reader;
  ASSERT_TRUE(StartChild(reader, "b", "127.0.0.3", {}));
  const auto second = ReadPeerChildResult(reader, 90000);
  ASSERT_TRUE(second) << "the reader did not finish";
  EXPECT_EQ(second->taskResult, 1);
  EXPECT_EQ(second->serverBytes, 0);
  EXPECT_GE(second->p2pBytes, static_cast<int64_t>(package_.bytes.size()));
  EXPECT_EQ(reader.Wait(20000), 0);
  EXPECT_EQ(ReadFile(dir_.File("b/pkg")), package_.bytes);
}

TEST_F(P2PPeerServicesTest, PeerServingWrongBlocksIsDroppedThenBlackListed) {
  ChildProcess sharer;
  ASSERT_TRUE(StartChild(sharer, "a", "127.0.0.2",
                         {"--server", url_, "--serve-seconds", "120", "--corrupt-serving"}));
  const auto first = ReadPeerChildResult(sharer, 60000);
  ASSERT_TRUE(first && first->taskResult == 1) << "the sharer did not finish";

  // The server is slow enough that the reader is still downloading when the peer
  // is found the second time (the P2P server is asked every 10 s).
  ChildProcess reader;
  ASSERT_TRUE(StartChild(reader, "b", "127.0.0.3", {"--server", url_ + "?throttle=24000"}));
  const auto second = ReadPeerChildResult(reader, 110000);
  ASSERT_TRUE(second) << "the reader did not finish";
  // Every wrong block was caught by its check and fetched again from the server.
  EXPECT_EQ(second->taskResult, 1);
  EXPECT_EQ(ReadFile(dir_.File("b/pkg")), package_.bytes);
  ASSERT_EQ(second->blackListed.size(), 1u);
  EXPECT_EQ(second->blackListed[0].rfind("127.0.0.2:", 0), 0u);
  EXPECT_GT(second->p2pBytes, 0);
}

}  // namespace
}  // namespace kttest
