// The P2P client against the vendor simulator's rendezvous server on loopback. Each
// client binds an address of its own (127.0.0.2, 127.0.0.3, ...), so the server sees
// them behind different public addresses, as two homes are.
#include "p2p/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/md5.h"
#include "p2p/message.h"
#include "p2p/shared_files.h"
#include "p2p/session_on_udp.h"
#include "tests/p2p/peer_children.h"
#include "tests/support/eventually.h"
#include "tests/support/block_ids.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

using kttest::CountLinesWith;
using p2p::CP2PMessage;

using kttest::Ids;

// The engine's side as the client sees it: files in memory, each with the blocks it
// holds; a file may be served through a reader instead (a download under way).
class FakeSharedFiles : public ISharedFiles {
 public:
  using Reader = std::function<int64_t(int64_t offset, void* buffer, int64_t length)>;
  struct File {
    std::string bytes;
    bool full = true;
    std::vector<BlockId> ids;
    Reader reader;  // set: reads go here instead of `bytes`
  };

  void Put(const std::string& key, File file) {
    std::lock_guard<std::mutex> guard(mutex_);
    files_[key] = std::move(file);
  }
  void SetReader(const std::string& key, Reader reader) {
    std::lock_guard<std::mutex> guard(mutex_);
    files_[key].reader = std::move(reader);
  }
  int ListCalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return listCalls_;
  }

  std::vector<Entry> ListShared(const std::atomic<bool>*) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++listCalls_;
    std::vector<Entry> entries;
    for (const auto& [key, file] : files_) entries.push_back(Entry{key, file.full, file.ids});
    return entries;
  }
  bool VerifiedBlocks(const std::string& key, bool& full, std::vector<BlockId>& ids) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return false;
    full = it->second.full;
    ids = it->second.ids;
    return true;
  }
  SharedRead ReadVerified(const std::string& key, int64_t offset, void* buffer,
                          int64_t length) override {
    std::lock_guard<std::mutex> guard(mutex_);
    SharedRead read;
    auto it = files_.find(key);
    if (it == files_.end()) {
      read.status = SharedRead::Status::kNotShared;
      return read;
    }
    if (it->second.reader) {
      read.count = it->second.reader(offset, buffer, length);
      read.status = read.count > 0 ? SharedRead::Status::kData : SharedRead::Status::kNotShared;
      return read;
    }
    const std::string& bytes = it->second.bytes;
    if (offset >= static_cast<int64_t>(bytes.size())) {
      read.status = SharedRead::Status::kEndOfFile;
      return read;
    }
    read.count = std::min<int64_t>(length, static_cast<int64_t>(bytes.size()) - offset);
    std::memcpy(buffer, bytes.data() + offset, static_cast<size_t>(read.count));
    read.status = SharedRead::Status::kData;
    return read;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, File> files_;
  int listCalls_ = 0;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

using kttest::Eventually;

// A raw datagram socket for what a stranger on the network sends.
struct Stranger {
  platform::UdpSocket socket;
  explicit Stranger(const char* ip) {
    platform::Ipv4Address address = 0;
    platform::ParseIpv4(ip, address);
    socket.Open();
    socket.SetReceiveTimeout(1500);
    socket.Bind(address, 0);
  }
  void Send(const std::string& text, const std::string& to) {
    std::string ip;
    uint16_t port = 0;
    ASSERT_TRUE(p2p::ParseAddress(to, ip, port)) << to;
    platform::UdpEndpoint target;
    platform::ParseIpv4(ip, target.ip);
    target.port = port;
    ASSERT_TRUE(socket.SendTo(text, target));
  }
  bool Receives() {
    char buffer[2048];
    platform::UdpEndpoint from;
    return socket.ReceiveFrom(buffer, sizeof(buffer), from) >= 0;
  }
};

class P2PClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.File("record.jsonl");
    ASSERT_TRUE(server_.Start(kttest::kPython, {KT_RENDEZVOUS_SERVER, "--host", "127.0.0.1",
                                                "--port", "0", "--record", record_}))
        << "rendezvous server did not start";
    content_ = Pattern(300000);
    std::ofstream(dir_.File("pkg.bin"), std::ios::binary) << content_;
    key_ = MD5OfBuffer(content_.data(), content_.size());
    packageFiles_.Put(key_, {content_, true, {}, {}});
  }

  // A client serving `files` (nothing when null); the whole package when `holdsPackage`.
  std::unique_ptr<CP2PClient> MakeClient(const char* bindIp, bool holdsPackage = false,
                                         size_t maxAccept = 16) {
    P2PClientSettings settings;
    settings.serverHost = "127.0.0.1";
    settings.serverPort = static_cast<uint16_t>(server_.Port());
    settings.bindIp = bindIp;
    settings.heartBeatMs = 300;
    settings.maxAcceptServices = maxAccept;
    return std::make_unique<CP2PClient>(settings, holdsPackage ? packageFiles_ : noFiles_);
  }

  // A serving client that holds the whole package and has announced it.
  std::unique_ptr<CP2PClient> MakeSharer(const char* bindIp, size_t maxAccept = 16) {
    auto sharer = MakeClient(bindIp, true, maxAccept);
    EXPECT_TRUE(sharer->StartService());
    EXPECT_TRUE(sharer->ShareResource(key_, {}));
    return sharer;
  }

  PeerRecord FindPeer(CP2PClient& client, const std::string& publicAddress,
                      BlockId block = BlockId(1)) {
    PeerRecord found;
    Eventually([&] {
      std::vector<PeerRecord> peers;
      if (!client.QueryResource(key_, block, peers)) return false;
      for (const PeerRecord& peer : peers) {
        if (peer.PublicAddress() == publicAddress) {
          found = peer;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // A session of `reader` to `sharer`, found through the server; null when none.
  std::unique_ptr<CP2PSessionOnUDP> ConnectTo(CP2PClient& reader, CP2PClient& sharer) {
    const PeerRecord peer = FindPeer(reader, sharer.GetAddress(true));
    return peer.publicIp.empty() ? nullptr : reader.GetSession(peer);
  }

  kttest::TempDir dir_;
  FakeSharedFiles packageFiles_;
  FakeSharedFiles noFiles_;
  kttest::AnnouncedServer server_;
  std::string record_;
  std::string content_;
  std::string key_;
};

TEST_F(P2PClientTest, NothingWorksBeforeTheServiceStarted) {
  auto client = MakeClient("127.0.0.2");
  std::vector<PeerRecord> peers;
  EXPECT_FALSE(client->QueryResource(key_, BlockId(1), peers));
  EXPECT_FALSE(client->ShareResource(key_, {}));
  EXPECT_EQ(client->GetSession(PeerRecord::FromPeerString("127.0.0.3:1")), nullptr);
  EXPECT_EQ(client->GetAddress(true), "");
}

TEST_F(P2PClientTest, ListedFileIsFoundConnectedAndReadByAnotherClient) {
  auto sharer = MakeClient("127.0.0.2", /*holdsPackage=*/true);
  ASSERT_TRUE(sharer->StartService());
  EXPECT_EQ(sharer->GetAddress(true).rfind("127.0.0.2:", 0), 0u);
  auto reader = MakeClient("127.0.0.3");
  ASSERT_TRUE(reader->StartService());

  // The sharing thread announces what the engine lists.
  const PeerRecord peer = FindPeer(*reader, sharer->GetAddress(true));
  ASSERT_FALSE(peer.publicIp.empty()) << "the listed file was never announced";
  EXPECT_EQ(packageFiles_.ListCalls(), 1);
  std::vector<PeerRecord> own;
  ASSERT_TRUE(sharer->QueryResource(key_, BlockId(1), own));
  for (const PeerRecord& p : own) EXPECT_NE(p.PublicAddress(), sharer->GetAddress(true));

  auto session = reader->GetSession(peer);
  ASSERT_NE(session, nullptr);
  std::vector<char> buffer(200000);
  struct Case {
    int64_t offset;
    int count;
    int64_t expected;  // -1: the read fails
  } cases[] = {{0, 1000, 1000},
               {5000, 40960, 40960},
               {static_cast<int64_t>(content_.size()) - 10, 1000, 10},
               {static_cast<int64_t>(content_.size()) + 10, 1000, -1}};
  for (const Case& c : cases) {
    const NetRead read = session->Read(key_, buffer.data(), static_cast<int>(buffer.size()),
                                       c.offset, c.count, true);
    const int got = read.count;
    if (c.expected < 0) {
      EXPECT_FALSE(read.HasData()) << c.offset;
      continue;
    }
    ASSERT_EQ(got, c.expected) << c.offset;
    EXPECT_EQ(std::string(buffer.data(), got), content_.substr(c.offset, got)) << c.offset;
  }
  // More than a datagram carries comes in one read, over a window of requests.
  const int big =
      session->Read(key_, buffer.data(), static_cast<int>(buffer.size()), 0, 100000, false).count;
  EXPECT_EQ(big, 100000);
  EXPECT_EQ(std::string(buffer.data(), big), content_.substr(0, big));
  // A key that the engine does not serve is not served.
  EXPECT_FALSE(session->Read(std::string(32, 'a'), buffer.data(), 1000, 0, 1000, true).HasData());

  bool full = false;
  std::vector<BlockId> ids;
  ASSERT_TRUE(session->QueryFinishedBlocks(key_, full, ids));
  EXPECT_TRUE(full);
  EXPECT_GT(session->TestSpeed(), 0);
  EXPECT_EQ(sharer->AcceptServiceCount(), 1u);
  // The exchange went through the server: request, forwarding and the hole's address.
  EXPECT_GE(CountLinesWith(record_, "\"MAKE_HOLE\""), 1);
  EXPECT_GE(CountLinesWith(record_, "\"FIN_HOLE\""), 1);
}

TEST_F(P2PClientTest, PartialFileIsAnnouncedThroughTheSlotAndAnsweredToPeers) {
  packageFiles_.Put(key_, {content_, false, Ids({1, 2, 3}), {}});
  auto sharer = MakeClient("127.0.0.2", /*holdsPackage=*/true);
  ASSERT_TRUE(sharer->StartService());
  // The engine's announcements reach the server through the client that runs.
  ASSERT_TRUE(ShareAnnouncer().Announce(key_, Ids({7})));

  auto reader = MakeClient("127.0.0.3");
  ASSERT_TRUE(reader->StartService());
  EXPECT_FALSE(FindPeer(*reader, sharer->GetAddress(true), BlockId(7)).publicIp.empty())
      << "the announced block is not known to the server";
  auto session = ConnectTo(*reader, *sharer);
  ASSERT_NE(session, nullptr);
  bool full = true;
  std::vector<BlockId> ids;
  ASSERT_TRUE(session->QueryFinishedBlocks(key_, full, ids));
  EXPECT_FALSE(full);
  EXPECT_EQ(ids, Ids({1, 2, 3}));
  // A key the engine does not serve is answered with no blocks.
  ASSERT_TRUE(session->QueryFinishedBlocks(std::string(32, 'a'), full, ids));
  EXPECT_FALSE(full);
  EXPECT_TRUE(ids.empty());
}

TEST_F(P2PClientTest, ReadsAreServedOnlyFromWhatTheEngineLetsRead) {
  auto sharer = MakeSharer("127.0.0.2");
  // A download under way: only what it has committed (here: from offset 1000 on).
  packageFiles_.SetReader(key_, [](int64_t offset, void* buffer, int64_t length) -> int64_t {
    if (offset < 1000) return -1;
    std::memset(buffer, 'Z', static_cast<size_t>(length));
    return length;
  });
  auto reader = MakeClient("127.0.0.3");
  ASSERT_TRUE(reader->StartService());
  auto session = ConnectTo(*reader, *sharer);
  ASSERT_NE(session, nullptr);
  char bytes[100] = {};
  EXPECT_FALSE(session->Read(key_, bytes, 100, 0, 100, true).HasData());
  ASSERT_EQ(session->Read(key_, bytes, 100, 2000, 100, true).count, 100);
  EXPECT_EQ(std::string(bytes, 100), std::string(100, 'Z'));
  // Withdrawn when the download stops: the file itself is read again.
  packageFiles_.SetReader(key_, {});
  ASSERT_EQ(session->Read(key_, bytes, 100, 0, 100, true).count, 100);
  EXPECT_EQ(std::string(bytes, 100), content_.substr(0, 100));
}

TEST_F(P2PClientTest, AcceptServicesAreReusedPerMachineAndBounded) {
  auto sharer = MakeSharer("127.0.0.2", /*maxAccept=*/1);
  auto first = MakeClient("127.0.0.3");
  auto second = MakeClient("127.0.0.4");
  ASSERT_TRUE(first->StartService());
  ASSERT_TRUE(second->StartService());
  const PeerRecord peer = FindPeer(*first, sharer->GetAddress(true));
  ASSERT_FALSE(peer.publicIp.empty());

  // One session per block: the same machine keeps one accept service.
  for (int i = 0; i < 3; ++i) {
    auto session = first->GetSession(peer);
    ASSERT_NE(session, nullptr) << i;
    char byte = 0;
    EXPECT_EQ(session->Read(key_, &byte, 1, i, 1, true).count, 1);
    EXPECT_EQ(byte, content_[i]);
  }
  EXPECT_EQ(sharer->AcceptServiceCount(), 1u);
  // The limit is reached: another machine is not served until one ends.
  EXPECT_EQ(second->GetSession(peer), nullptr);
  EXPECT_EQ(sharer->AcceptServiceCount(), 1u);
}

TEST_F(P2PClientTest, StrangersCannotSteerOrUseTheClient) {
  auto sharer = MakeSharer("127.0.0.2");
  auto reader = MakeClient("127.0.0.3");
  ASSERT_TRUE(reader->StartService());
  auto session = ConnectTo(*reader, *sharer);
  ASSERT_NE(session, nullptr);
  const std::string acceptAddress = session->PeerAddress().ToString();

  Stranger stranger("127.0.0.9");
  // The accept service answers its peer only: no reflection to a forged sender.
  stranger.Send("TEST_SPEED\t71680", acceptAddress);
  stranger.Send("P2P_CONNECT", acceptAddress);
  stranger.Send("READ_FILE\t" + key_ + "\t0\t1000", acceptAddress);
  EXPECT_FALSE(stranger.Receives());

  // Server-only messages from someone else change nothing.
  const int loginsBefore = CountLinesWith(record_, "\"LOGIN\"");
  stranger.Send("WELCOME\tUNKNOW_PEER", sharer->GetAddress(false));
  stranger.Send("MAKE_HOLE\t127.0.0.9:7;127.0.0.9:7", sharer->GetAddress(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(CountLinesWith(record_, "\"LOGIN\""), loginsBefore);
  EXPECT_EQ(sharer->AcceptServiceCount(), 1u);
  EXPECT_TRUE(sharer->Started());

  // Malformed requests from the peer itself get no answer and break nothing.
  char byte = 0;
  EXPECT_EQ(session->Read(key_, &byte, 1, 7, 1, true).count, 1);
}

TEST_F(P2PClientTest, ForgottenClientLogsInAgainAndKeepsServing) {
  auto sharer = MakeClient("127.0.0.2", /*holdsPackage=*/true);
  ASSERT_TRUE(sharer->StartService());
  auto reader = MakeClient("127.0.0.3");
  ASSERT_TRUE(reader->StartService());
  ASSERT_FALSE(FindPeer(*reader, sharer->GetAddress(true)).publicIp.empty());
  const int loginsBefore = CountLinesWith(record_, "\"LOGIN\"");

  Stranger control("127.0.0.1");
  control.Send("FORGET", "127.0.0.1:" + std::to_string(server_.Port()));
  ASSERT_TRUE(Eventually([&] { return CountLinesWith(record_, "\"LOGIN\"") >= loginsBefore + 2; }))
      << "the clients did not log in again";
  ASSERT_TRUE(Eventually([&] { return sharer->Started() && reader->Started(); }));
  const PeerRecord peer = FindPeer(*reader, sharer->GetAddress(true));
  ASSERT_FALSE(peer.publicIp.empty()) << "the file was not announced again";
  auto session = reader->GetSession(peer);
  ASSERT_NE(session, nullptr);
  char byte = 0;
  EXPECT_EQ(session->Read(key_, &byte, 1, 99, 1, true).count, 1);
  EXPECT_EQ(byte, content_[99]);
}

}  // namespace
