// Clients behind simulated home routers (network namespaces with masquerading NATs
// that drop unsolicited datagrams, made by tests/support/natlab.py): the rendezvous and
// download servers run on the "public" network, each client in a namespace of its own.
// Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/p2p/peer_children.h"
#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace kttest {
namespace {

// StartAnnounced and StartChild run this tool with "netns exec <namespace>", so each child process
// runs inside a lab namespace.
constexpr const char* kIp = "/usr/sbin/ip";

// One client namespace as natlab reports it: the namespace name, its address inside, and the
// address its NAT shows outside.
struct LabClient {
  std::string ns;
  std::string ip;
  std::string publicIp;
};

class P2PNatTest : public ::testing::Test {
 protected:
  // Down runs even after a failed assertion, so the namespaces are removed; it does nothing unless
  // Up got as far as starting natlab.
  void TearDown() override { Down(); }

  // Builds the lab; false (with the reason recorded) when it cannot.
  void Up(const std::string& layout) {
    if (::geteuid() != 0) GTEST_SKIP() << "the NAT tests need root (network namespaces, nftables)";
    // Lab name from the pid modulo 100000 (pid 1234567 gives "ktp34567"); down must be given the
    // same name.
    tag_ = "ktp" + std::to_string(::getpid() % 100000);
    ChildProcess natlab;
    ASSERT_TRUE(
        natlab.Start(kPython, {kPython, KT_NATLAB, "up", "--name", tag_, "--layout", layout}));
    // Set before natlab's output is checked, so a lab that came up only in part is still taken
    // down.
    labUp_ = true;
    // natlab prints one JSON line; the regexes below depend on its exact spacing ("key": "value").
    const std::optional<std::string> json = natlab.ReadLine(60000);
    ASSERT_EQ(natlab.Wait(60000), 0) << "natlab up failed";
    ASSERT_TRUE(json) << "natlab printed nothing";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*json, match,
                                  std::regex(R"re("pub": \{"ns": "([^"]+)", "ip": "([^"]+)"\})re")))
        << *json;
    pubNs_ = match[1];
    pubIp_ = match[2];
    // Only objects carrying public_ip match, so the pub object is not counted as a client.
    const std::regex client(R"re(\{"ns": "([^"]+)", "ip": "([^"]+)", "public_ip": "([^"]+)"\})re");
    for (auto it = std::sregex_iterator(json->begin(), json->end(), client);
         it != std::sregex_iterator(); ++it) {
      clients_.push_back(LabClient{(*it)[1], (*it)[2], (*it)[3]});
    }
    // clients_[0] serves as the sharer and clients_[1] as the reader.
    ASSERT_EQ(clients_.size(), 2u) << *json;

    // 1 MiB + 333 bytes in 128 KiB blocks gives 9 blocks, the last one 333 bytes long.
    package_ = TestPackage::Make(dir_.Path(), 1024 * 1024 + 333, 128 * 1024);
    record_ = dir_.File("rendezvous.jsonl");
    // Port 0 lets the server pick a port; the real host:port is read from the line it prints.
    ASSERT_TRUE(StartAnnounced(
        rendezvous_, {KT_RENDEZVOUS_SERVER, "--host", pubIp_, "--port", "0", "--record", record_},
        p2pServer_));
    std::string downloads;
    ASSERT_TRUE(StartAnnounced(
        downloads_, {KT_DOWNLOAD_SERVER, "--host", pubIp_, "--port", "0", "--root", dir_.Path()},
        downloads));
    url_ = "http://" + downloads + "/pkg.bin";
  }

  void Down() {
    if (!labUp_) return;
    ChildProcess natlab;
    if (natlab.Start(kPython, {kPython, KT_NATLAB, "down", "--name", tag_})) natlab.Wait(60000);
    labUp_ = false;
  }

  // Runs the server script inside the public namespace. Returns false when the first line does not
  // arrive within 20 s or does not start with "listening on ". Otherwise the rest of that line
  // goes into address.
  bool StartAnnounced(ChildProcess& process, std::vector<std::string> args, std::string& address) {
    std::vector<std::string> argv{kIp, "netns", "exec", pubNs_, kPython};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process.Start(kIp, argv)) return false;
    const std::optional<std::string> line = process.ReadLine(20000);
    const std::string prefix = "listening on ";
    if (!line || line->rfind(prefix, 0) != 0) return false;
    address = line->substr(prefix.size());
    return true;
  }

  bool StartChild(ChildProcess& child, const LabClient& client, const std::string& out,
                  const std::vector<std::string>& extra) {
    const auto argv = PeerChildCommand({kIp, "netns", "exec", client.ns}, package_, dir_.File(out),
                                       p2pServer_, extra);
    return child.Start(kIp, argv);
  }

  // The first client downloads from the server and stays to serve.
  void StartSharer(ChildProcess& sharer, const std::vector<std::string>& extra = {}) {
    // After printing its result, the sharer stays up 100 s more so the reader can fetch from it.
    std::vector<std::string> args{"--server", url_, "--serve-seconds", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(StartChild(sharer, clients_[0], "a", args));
    const auto result = ReadPeerChildResult(sharer, 60000);
    ASSERT_TRUE(result && result->taskResult == 1) << "the sharer did not download the package";
  }

  // The second client, without any server: every block must come from the peer.
  void ExpectWholePackageOverP2P() {
    ChildProcess reader;
    ASSERT_TRUE(StartChild(reader, clients_[1], "b", {}));
    const auto result = ReadPeerChildResult(reader, 80000);
    ASSERT_TRUE(result) << "the reader did not finish";
    EXPECT_EQ(result->taskResult, 1);
    // The reader gets no --server, so every byte must come from the peer. p2pBytes may exceed the
    // size when a block arrives twice.
    EXPECT_EQ(result->serverBytes, 0);
    EXPECT_GE(result->p2pBytes, static_cast<int64_t>(package_.bytes.size()));
    EXPECT_EQ(ReadFile(dir_.File("b/pkg")), package_.bytes);
  }

  std::string tag_;
  bool labUp_ = false;
  std::string pubNs_;
  std::string pubIp_;
  std::vector<LabClient> clients_;
  TempDir dir_;
  TestPackage package_;
  std::string record_;
  ChildProcess rendezvous_;
  ChildProcess downloads_;
  std::string p2pServer_;
  std::string url_;
};

TEST_F(P2PNatTest, ClientsBehindTwoNatsPunchHolesAndShareEveryBlock) {
  Up("two");
  // GTEST_SKIP and the ASSERTs inside Up only return from Up, so the test body checks for a skip
  // or failure itself.
  if (IsSkipped() || HasFatalFailure()) return;
  ChildProcess sharer;
  StartSharer(sharer);
  if (HasFatalFailure()) return;
  ExpectWholePackageOverP2P();
  // The reader reached the sharer through the hole the server's FIN_HOLE named.
  EXPECT_GE(CountLinesWith(record_, "\"FIN_HOLE\""), 1);
}

TEST_F(P2PNatTest, ClientsBehindOneNatTakeTheLocalAddressPath) {
  Up("one");
  if (IsSkipped() || HasFatalFailure()) return;
  // With the "one" layout, both clients sit behind the same NAT and show one public address.
  ASSERT_EQ(clients_[0].publicIp, clients_[1].publicIp);
  ChildProcess sharer;
  StartSharer(sharer);
  if (HasFatalFailure()) return;
  ExpectWholePackageOverP2P();
  // The server introduced them, but the hole was the peer's local address: no
  // FIN_HOLE went through the server.
  EXPECT_GE(CountLinesWith(record_, "\"MAKE_HOLE\""), 1);
  EXPECT_EQ(CountLinesWith(record_, "\"message\": \"FIN_HOLE\""), 0);
}

TEST_F(P2PNatTest, ForgottenClientLogsInAgainAndKeepsServing) {
  Up("two");
  if (IsSkipped() || HasFatalFailure()) return;
  ChildProcess sharer;
  StartSharer(sharer);
  if (HasFatalFailure()) return;
  // LOGIN lines already in the record; any rise after the signal shows a new login.
  const int logins = CountLinesWith(record_, "\"LOGIN\"");
  ASSERT_EQ(::kill(rendezvous_.Pid(), SIGUSR1), 0);
  // The next heart-beat is answered "UNKNOW_PEER"; the client logs in again and
  // announces what it holds anew.
  bool again = false;
  // Reads the record again every 100 ms, up to 100 times: about 10 s.
  for (int i = 0; i < 100 && !again; ++i) {
    again = CountLinesWith(record_, "\"LOGIN\"") > logins;
    if (!again) ::usleep(100000);
  }
  ASSERT_TRUE(again) << "the sharer did not log in again";
  ExpectWholePackageOverP2P();
}

TEST_F(P2PNatTest, PeerServingWrongBlocksIsDroppedThenBlackListed) {
  Up("two");
  if (IsSkipped() || HasFatalFailure()) return;
  ChildProcess sharer;
  StartSharer(sharer, {"--corrupt-serving"});
  if (HasFatalFailure()) return;
  ChildProcess reader;
  // The throttled server keeps the reader downloading long enough to meet the corrupt peer again;
  // each wrong block is fetched again from the server.
  ASSERT_TRUE(StartChild(reader, clients_[1], "b", {"--server", url_ + "?throttle=24000"}));
  const auto result = ReadPeerChildResult(reader, 100000);
  ASSERT_TRUE(result) << "the reader did not finish";
  EXPECT_EQ(result->taskResult, 1);
  EXPECT_EQ(ReadFile(dir_.File("b/pkg")), package_.bytes);
  ASSERT_EQ(result->blackListed.size(), 1u);
  // The entry starts with the sharer's public address followed by ':'; the port is not checked.
  EXPECT_EQ(result->blackListed[0].rfind(clients_[0].publicIp + ":", 0), 0u);
}

}  // namespace
}  // namespace kttest
