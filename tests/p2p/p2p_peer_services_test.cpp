// The peer services wired into the download task, on loopback: two p2p_peer_child
// processes, each binding an address of its own, find each other through the
// rendezvous server; the second has no download server and must take every block
// from the first.
#include "p2sp/p2p_peer_services.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "common/text.h"
#include "p2p/client.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/shared_file_store.h"
#include "p2sp/task_progress.h"
#include "platform/udp_socket.h"
#include "tests/p2p/peer_children.h"
#include "tests/p2sp/block_description.h"
#include "tests/support/eventually.h"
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

// A look asks the P2P server about the ten blocks handed out next, then about a
// stretch of the blocks nobody is known to hold, going on where the last look ended.
TEST_F(P2PPeerServicesTest, LooksGoOnOverTheBlocksNobodyIsKnownToHold) {
  constexpr int kBlocks = 40;
  constexpr int kPerLook = 10 + CP2PPeerServices::kUnknownQueriesPerLook;
  ASSERT_TRUE(CP2SPConfig::SetDownloadDir(dir_.Path() + "work"));
  const std::string bytes = PatternBytes(kBlocks * 1024, 41);
  CP2SPTaskProgress progress("looks.bin");
  ASSERT_TRUE(progress.CreateFileBreakPoint(MakeBlockDescription(bytes, 1024)));
  ASSERT_TRUE(progress.PrepareQueues());
  P2PClientSettings settings;
  settings.serverHost = "127.0.0.1";
  settings.serverPort = static_cast<uint16_t>(rendezvous_.Port());
  settings.bindIp = "127.0.0.4";
  CP2PClient client(settings, CSharedFileStore::Instance());
  // The blocks asked about, in order, as the P2P server recorded them.
  const auto asked = [&] {
    std::vector<int> ids;
    std::istringstream lines(ReadFile(dir_.File("rendezvous.jsonl")));
    std::string line;
    const std::regex query(R"re("message":"QUERY_RSRC","fields":\["[0-9a-f]+","([0-9]+)")re");
    std::smatch match;
    while (std::getline(lines, line)) {
      if (std::regex_search(line, match, query)) ids.push_back(std::stoi(match[1]));
    }
    return ids;
  };
  {
    CPeerUpdatingSrv owner(nullptr, &progress, std::make_unique<CP2PPeerServices>(&client));
    ASSERT_TRUE(owner.Start());
    ASSERT_TRUE(Eventually([&] { return asked().size() >= kPerLook; }, 20000));
    owner.SourcesWanted();  // the next look comes in 2 s rather than 10
    ASSERT_TRUE(Eventually([&] { return asked().size() >= 2 * kPerLook; }, 20000));
    owner.Stop();
  }
  client.Shutdown();
  CP2SPTaskProgress::FreeAllBusyFiles();
  std::vector<int> expected;
  for (int look = 0; look < 2; ++look) {
    for (int id = kBlocks; id > kBlocks - 10; --id) expected.push_back(id);
    // 1..30 are the blocks nobody is known to hold (nobody holds any).
    for (int i = 0; i < CP2PPeerServices::kUnknownQueriesPerLook; ++i) {
      expected.push_back((look * CP2PPeerServices::kUnknownQueriesPerLook + i) % (kBlocks - 10) + 1);
    }
  }
  std::vector<int> seen = asked();
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
}

// A stop that cuts a peer's hole punch short says nothing of the peer: it is not
// black-listed, so a later run of the task may try it again.
TEST_F(P2PPeerServicesTest, APunchCutShortByAStopLeavesThePeerOffTheBlackList) {
  ASSERT_TRUE(CP2SPConfig::SetDownloadDir(dir_.Path() + "work"));
  const std::string bytes = PatternBytes(20 * 1024, 43);
  CP2SPTaskProgress progress("silent.bin");
  ASSERT_TRUE(progress.CreateFileBreakPoint(MakeBlockDescription(bytes, 1024)));
  ASSERT_TRUE(progress.PrepareQueues());
  // A peer that announces the whole package at the P2P server and then never answers.
  platform::Ipv4Address silentIp = 0;
  ASSERT_TRUE(platform::ParseIpv4("127.0.0.6", silentIp));
  platform::UdpSocket silent;
  ASSERT_TRUE(silent.Open() && silent.Bind(silentIp, 0) && silent.SetReceiveTimeout(5000));
  platform::UdpEndpoint server;
  ASSERT_TRUE(platform::ParseIpv4("127.0.0.1", server.ip));
  server.port = static_cast<uint16_t>(rendezvous_.Port());
  std::vector<char> buffer(platform::kMaxUdpPayload);
  const auto exchange = [&](const std::string& request) {
    platform::UdpEndpoint from;
    if (!silent.SendTo(request, server)) return std::string();
    const long got = silent.ReceiveFrom(buffer.data(), buffer.size(), from);
    return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
  };
  const std::vector<std::string> welcome = Split(exchange("LOGIN"), '\t');
  ASSERT_EQ(welcome.size(), 4u);
  ASSERT_EQ(exchange("SHARE_RSRC\t" + welcome[2] + "\t" + progress.FileMD5() + "\tFULL"),
            "SHARE_RSRC_RES\tOK");

  P2PClientSettings settings;
  settings.serverHost = "127.0.0.1";
  settings.serverPort = static_cast<uint16_t>(rendezvous_.Port());
  settings.bindIp = "127.0.0.4";
  CP2PClient client(settings, CSharedFileStore::Instance());
  ASSERT_TRUE(client.StartService());
  {
    CPeerUpdatingSrv owner(nullptr, &progress, std::make_unique<CP2PPeerServices>(&client));
    ASSERT_TRUE(owner.Start());
    // The server passes the punch on to the silent peer: the tester now waits for it.
    bool punching = false;
    for (int i = 0; i < 4 && !punching; ++i) {
      platform::UdpEndpoint from;
      const long got = silent.ReceiveFrom(buffer.data(), buffer.size(), from);
      const std::string message(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
      punching = message.rfind("MAKE_HOLE", 0) == 0;
    }
    ASSERT_TRUE(punching) << "no punch reached the silent peer";
    owner.Stop();
    EXPECT_TRUE(owner.BlackPeers().IsEmpty());
  }
  client.Shutdown();
  CP2SPTaskProgress::FreeAllBusyFiles();
}

}  // namespace
}  // namespace kttest
