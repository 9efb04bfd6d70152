#include "p2sp/p2sp_task.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/log4c.h"
#include "common/md5.h"
#include "common/tls_channel.h"
#include "http/http_session_on_http_sock.h"
#include "p2sp/p2sp_config.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tests/p2sp/block_description.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_kit.h"

namespace {

namespace fs = std::filesystem;

// A hang guard only: a download of a few MiB over loopback takes about a second.
constexpr uint32_t kFinishWaitMs = 120000;
constexpr int64_t kBlockSize = 256 * 1024;
const std::string kName = "pkg.exe";

// The vendor simulator's download server on a folder of its own, recording requests.
class Simulator {
 public:
  // With `tls` it serves https with the shared test kit's "good" certificate.
  bool Start(const std::string& root, bool tls = false) {
    record_ = dir_.File("record.txt");
    tls_ = tls;
    std::vector<std::string> args = {KT_DOWNLOAD_SERVER, "--port", "0", "--root", root,
                                     "--record", record_};
    if (tls) {
      const kttest::TrustKit& kit = kttest::SharedTrustKit();
      if (!kit.Ready()) return false;
      args.insert(args.end(), {"--tls-cert", kit.Cert("good"), "--tls-key", kit.Key("good")});
    }
    return server_.Start(kttest::kPython, args) && kttest::WaitForPort(server_.Port());
  }
  std::string Url(const std::string& pathAndQuery) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_.Port()) +
           "/" + pathAndQuery;
  }
  std::string Record() const { return kttest::ReadFile(record_); }

 private:
  kttest::TempDir dir_;
  kttest::AnnouncedServer server_;
  std::string record_;
  bool tls_ = false;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The start offsets of the ranges asked for in a record of request heads.
std::vector<int64_t> RangeStarts(const std::string& record) {
  std::vector<int64_t> starts;
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("ktrange: bytes=", 0) == 0) starts.push_back(std::stoll(line.substr(15)));
  }
  return starts;
}

struct Outcome {
  int taskResult = 0;
  int64_t downloadedSize = 0;
  int64_t maxDownloadedSeen = 0;
  int64_t receivedBytes = 0;
  bool ended = false;
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CP2SPConfig::SetDownloadDir(dir_.Path() + "work"));
    fs::create_directories(Root());
  }
  void TearDown() override { CP2SPTaskProgress::FreeAllBusyFiles(); }

  std::string Root() const { return dir_.Path() + "root/"; }
  std::string Work(const std::string& name) const { return dir_.Path() + "work/" + name; }
  std::string Delivered() const { return dir_.Path() + "tmp/Kaltosoft Upgrade/" + kName; }

  // Downloads the package described by `description` from `urls` with a new task and
  // samples DownloadedSize all along.
  Outcome Download(const std::vector<std::string>& urls, const std::string& description,
                   const CP2SPTask::SessionFactory& factory = {},
                   const std::map<std::string, std::string>& headers = {}) {
    Outcome outcome;
    CP2SPTask task(kName, urls);
    for (const auto& [name, value] : headers) task.SetHeader(name, value);
    if (factory) task.SetSessionFactory(factory);
    EXPECT_EQ(task.Progress().DownloadedSize(), -1);
    EXPECT_TRUE(task.CreateBreakPoint(description));
    const int64_t fileSize = task.Progress().FileSize();
    EXPECT_TRUE(task.Start());
    const uint64_t started = platform::TickCount64();
    for (;;) {
      const bool ended = task.WaitCommitExit(5);
      outcome.maxDownloadedSeen =
          std::max(outcome.maxDownloadedSeen, task.Progress().DownloadedSize());
      if (ended) {
        outcome.ended = true;
        break;
      }
      if (platform::TickCount64() - started > kFinishWaitMs) break;
    }
    EXPECT_TRUE(task.Stop());
    EXPECT_LE(outcome.maxDownloadedSeen, fileSize);
    outcome.taskResult = task.Progress().TaskResult();
    outcome.downloadedSize = task.Progress().DownloadedSize();
    outcome.receivedBytes = task.ReceivedBytes();
    return outcome;
  }

  void ExpectDelivered(const std::string& bytes) {
    const std::string md5 = MD5OfBuffer(bytes.data(), bytes.size());
    EXPECT_EQ(MD5OfFile(Work(kName)), md5);
    EXPECT_EQ(MD5OfFile(Delivered()), md5);
    EXPECT_FALSE(platform::FileExists(Work(kName + ".bp")));
    EXPECT_FALSE(platform::FileExists(Work(kName + ".p2sp")));
  }
  // The delivery copy is a file of its own: changing it leaves the completed file.
  void ExpectIndependentCopies(const std::string& bytes) {
    {
      std::fstream copy(Delivered(), std::ios::in | std::ios::out | std::ios::binary);
      copy.write("changed", 7);  // in place: the same file, not a new one
    }
    EXPECT_NE(MD5OfFile(Delivered()), MD5OfBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(MD5OfFile(Work(kName)), MD5OfBuffer(bytes.data(), bytes.size()));
  }

  kttest::TempDir dir_;
  kttest::ScopedEnv tmp_{"TMPDIR", (dir_.Path() + "tmp").c_str()};
};

// Sessions that ask nginx with the standard Range header too (nginx ignores ktrange).
std::unique_ptr<INetSession> RangeHeaderSession(const std::string& url,
                                                const std::map<std::string, std::string>& headers) {
  return CP2SPTask::MakeServerSession(url, headers, true);
}

// A source that fails every read.
class DeadSession : public INetSession {
 public:
  NetRead Read(const std::string&, char*, int, int64_t, int, bool) override {
    return NetRead::Failed();
  }
};

// ---------------------------------------------------------------------------------
// Whole downloads

// `count` servers of one kind on `root`, each with one URL for pkg.bin.
struct ServerSet {
  std::vector<std::unique_ptr<Simulator>> simulators;
  std::vector<std::unique_ptr<kttest::NginxServer>> nginxes;
  std::vector<std::string> urls;

  bool Start(const std::string& root, int count, bool nginx, bool tls = false) {
    for (int i = 0; i < count; ++i) {
      if (nginx) {
        nginxes.push_back(std::make_unique<kttest::NginxServer>());
        if (!nginxes.back()->Start(root)) return false;
        urls.push_back("http://127.0.0.1:" + std::to_string(nginxes.back()->Port()) + "/pkg.bin");
      } else {
        simulators.push_back(std::make_unique<Simulator>());
        if (!simulators.back()->Start(root, tls)) return false;
        urls.push_back(simulators.back()->Url("pkg.bin"));
      }
    }
    return true;
  }
};

struct SourceCase {
  const char* name;
  int servers;  // distinct servers, one URL each
  bool nginx;
};

class TaskSourcesTest : public TaskTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(TaskSourcesTest, DeliversAnIdenticalPackage) {
  const SourceCase& c = GetParam();
  // Not a multiple of the block size: the short last block is fetched too.
  const std::string bytes = kttest::PatternBytes(5 * 1024 * 1024 + 12345, 7);
  kttest::WriteFile(Root() + "pkg.bin", bytes);

  ServerSet servers;
  ASSERT_TRUE(servers.Start(Root(), c.servers, c.nginx));
  const auto& [simulators, nginxes, urls] = servers;
  const Outcome outcome =
      Download(urls, kttest::MakeBlockDescription(bytes, kBlockSize),
               c.nginx ? CP2SPTask::SessionFactory(RangeHeaderSession) : nullptr,
               {{"lockNumber", "4711"}, {"ktTag", "tag-1"}});
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.taskResult, CP2SPTaskProgress::kFinished);
  EXPECT_EQ(outcome.downloadedSize, static_cast<int64_t>(bytes.size()));
  EXPECT_GE(outcome.receivedBytes, static_cast<int64_t>(bytes.size()));
  ExpectDelivered(bytes);
  ExpectIndependentCopies(bytes);
  for (const auto& nginx : nginxes) {
    EXPECT_NE(nginx->AccessLog().find("GET /pkg.bin"), std::string::npos);
  }
  for (const auto& simulator : simulators) {
    const std::string record = simulator->Record();
    // Every server took part, and every request carried the task's headers.
    EXPECT_FALSE(RangeStarts(record).empty());
    const size_t requests = RangeStarts(record).size();
    size_t withHeaders = 0;
    for (size_t at = 0; (at = record.find("lockNumber: 4711", at)) != std::string::npos; ++at) {
      ++withHeaders;
    }
    EXPECT_EQ(withHeaders, requests);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, TaskSourcesTest,
                         ::testing::Values(SourceCase{"OneSimulator", 1, false},
                                           SourceCase{"TwoSimulators", 2, false},
                                           SourceCase{"OneNginx", 1, true},
                                           SourceCase{"TwoNginx", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskTest, RefetchesABlockServedWithAWrongByte) {
  const std::string bytes = kttest::PatternBytes(3 * 1024 * 1024 + 99, 8);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  // Block 5: the first two answers that cover the byte have it wrong (a thread reads it
  // on in a run that starts before it). Two, since a thread with nothing left to take
  // may read the same block from an answer of its own while the first is still coming
  // in; so every copy of the block read before a check has found the fault is wrong,
  // and a later one is right.
  const int64_t blockStart = 4 * kBlockSize;
  const int64_t bad = blockStart + 70000;
  const std::string url =
      simulator.Url("pkg.bin?badbyte=" + std::to_string(bad) + "&badfrom=0&badcount=2");
  kttest::FamilyLog log;
  const Outcome outcome = Download({url}, kttest::MakeBlockDescription(bytes, kBlockSize));
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.taskResult, CP2SPTaskProgress::kFinished);
  ExpectDelivered(bytes);
  const std::string text = log.Text();
  EXPECT_TRUE(text.find("block-5 reserved by thread") != std::string::npos) << text;
  EXPECT_TRUE(text.find("md5 verify failed,roll back!") != std::string::npos) << text;
  // The block was handed out again and asked for anew from within it.
  int fetchesOfBlock5 = 0;
  for (int64_t start : RangeStarts(simulator.Record())) {
    if (start >= blockStart && start <= bad) ++fetchesOfBlock5;
  }
  EXPECT_GE(fetchesOfBlock5, 1);
  EXPECT_GE(Count(text, "select block-5 to download!"), 2u) << text;
}

// ---------------------------------------------------------------------------------
// Reading on in one answer

// Small blocks, so that a download has many more blocks than its threads.
constexpr int64_t kSmallBlock = 64 * 1024;

// Each answer is asked from a block's start to the end of the file; a thread reads on
// in it block after block, and asks anew only where another thread took the next
// block. So the servers see far fewer requests than there are blocks, each from a
// block's start (or, in the end game, from where a shared block stands), and no block
// is read from a wrong place (which its check would catch).
struct ReadOnCase {
  const char* name;
  int servers;
  bool tls;
  bool nginx;
};

class TaskReadOnTest : public TaskTest, public ::testing::WithParamInterface<ReadOnCase> {};

TEST_P(TaskReadOnTest, FewerRequestsThanBlocksAndEveryByteRight) {
  const ReadOnCase& c = GetParam();
  const std::string bytes = kttest::PatternBytes(64 * kSmallBlock + 777, 31);
  const size_t blocks = bytes.size() / kSmallBlock + 1;
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  if (c.tls) SetTlsCaFile(kttest::SharedTrustKit().CaFile());
  ServerSet servers;
  ASSERT_TRUE(servers.Start(Root(), c.servers, c.nginx, c.tls));
  const auto& [simulators, nginxes, urls] = servers;
  kttest::FamilyLog log;
  const Outcome outcome =
      Download(urls, kttest::MakeBlockDescription(bytes, kSmallBlock),
               c.nginx ? CP2SPTask::SessionFactory(RangeHeaderSession) : nullptr);
  if (c.tls) SetTlsCaFile("");
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.taskResult, CP2SPTaskProgress::kFinished);
  ExpectDelivered(bytes);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("md5 verify failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("from peer list!"), std::string::npos) << text;
  size_t requests = 0;
  for (const auto& simulator : simulators) {
    for (int64_t start : RangeStarts(simulator->Record())) {
      ++requests;
      // A request inside a block is the end game's: a second thread shares a block
      // still being read and asks for its rest.
      if (start % kSmallBlock == 0) continue;
      const std::string shared =
          "block-" + std::to_string(start / kSmallBlock + 1) + " reference is:";
      EXPECT_NE(text.find(shared), std::string::npos) << "asked from " << start;
    }
  }
  for (const auto& nginx : nginxes) {
    requests += Count(nginx->AccessLog(), "GET /pkg.bin");
    // A thread's answers follow one another on its kept connection: a new one is opened
    // only where an answer was left unread (a run another thread split, the end game).
    // (Two or three per server here, against a connection per request without them.)
    const size_t connections = kttest::NginxServer::Answer::Connections(nginx->Answers());
    EXPECT_LE(connections * 8, blocks) << connections << " connections for " << blocks << " blocks";
  }
  EXPECT_GT(requests, 0u);
  EXPECT_LE(requests * 2, blocks) << requests << " requests for " << blocks << " blocks";
}

INSTANTIATE_TEST_SUITE_P(ReadOn, TaskReadOnTest,
                         ::testing::Values(ReadOnCase{"OneSimulator", 1, false, false},
                                           ReadOnCase{"TwoSimulators", 2, false, false},
                                           ReadOnCase{"OneSimulatorOverTls", 1, true, false},
                                           ReadOnCase{"TwoNginx", 2, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that closes its answer early: on a block's border the thread that would
// read on asks anew from there (the server is not at fault), in the middle of a block
// the read fails as any other and another source, or the same one later, goes on.
TEST_F(TaskTest, AnAnswerClosedEarlyStillYieldsTheRightFile) {
  const std::string bytes = kttest::PatternBytes(24 * kSmallBlock + 99, 32);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  struct Case {
    const char* label;
    std::string query;
    bool serverDropped;
  };
  const Case cases[] = {
      {"on a block border, every answer", "cut=" + std::to_string(3 * kSmallBlock), false},
      {"within a block, the first answers",
       "cut=" + std::to_string(5 * kSmallBlock / 2) + "&cutcount=14", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.Path() + "work");
    fs::create_directories(dir_.Path() + "work");
    kttest::FamilyLog log;
    const Outcome outcome =
        Download({simulator.Url("pkg.bin?" + c.query)}, kttest::MakeBlockDescription(bytes, kSmallBlock));
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.taskResult, CP2SPTaskProgress::kFinished);
    ExpectDelivered(bytes);
    const std::string text = log.Text();
    EXPECT_EQ(text.find("md5 verify failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("from peer list!") != std::string::npos, c.serverDropped) << text;
  }
}

// ---------------------------------------------------------------------------------
// Reading ahead from a peer

// A peer that holds the whole package in memory and notes, in order, the read-ahead
// hints it was given and where each read began.
struct PeerNotes {
  std::mutex mutex;
  std::condition_variable changed;
  // "hint <end>" and "read <offset>" from the peer, "server <offset>" from a server.
  std::vector<std::string> events;

  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      events.push_back(event);
    }
    changed.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }
};

// Answers every read from `bytes`, each in one piece as far as the reader's room goes.
NetRead ReadFromMemory(const std::string& bytes, char* buffer, int room, int64_t offset,
                       int count) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (offset >= size) return NetRead::EndOfData();
  const int length = static_cast<int>(std::min<int64_t>({room, count, size - offset}));
  std::memcpy(buffer, bytes.data() + offset, static_cast<size_t>(length));
  return NetRead::Data(length);
}

class MemoryPeerSession : public INetSession {
 public:
  MemoryPeerSession(const std::string& bytes, PeerNotes& notes) : bytes_(bytes), notes_(notes) {}
  NetRead Read(const std::string&, char* buffer, int room, int64_t offset, int count,
               bool) override {
    if (offset < static_cast<int64_t>(bytes_.size())) notes_.Add("read " + std::to_string(offset));
    return ReadFromMemory(bytes_, buffer, room, offset, count);
  }
  void AllowReadAhead(int64_t end) override { notes_.Add("hint " + std::to_string(end)); }

 private:
  const std::string& bytes_;
  PeerNotes& notes_;
};

// A download server in memory: `before` runs with the offset of each read first.
class MemoryServerSession : public INetSession {
 public:
  MemoryServerSession(const std::string& bytes, PeerNotes& notes,
                      std::function<void(int64_t)> before)
      : bytes_(bytes), notes_(notes), before_(std::move(before)) {}
  NetRead Read(const std::string&, char* buffer, int room, int64_t offset, int count,
               bool) override {
    if (before_) before_(offset);
    notes_.Add("server " + std::to_string(offset));
    return ReadFromMemory(bytes_, buffer, room, offset, count);
  }

 private:
  const std::string& bytes_;
  PeerNotes& notes_;
  std::function<void(int64_t)> before_;
};

// The peer `MemoryPeerRecord` describes, serving `bytes`. By default it holds the
// whole file at the servers' first speed.
PeerRecord MemoryPeerRecord() {
  PeerRecord peer = PeerRecord::FromPeerString("192.0.2.7:4000;10.0.0.7:4000");
  peer.whole = true;
  peer.speed = PeerRecord::kServerSpeed;
  return peer;
}

class MemoryPeerServices : public IPeerServices {
 public:
  MemoryPeerServices(const std::string& bytes, PeerNotes& notes,
                     PeerRecord peer = MemoryPeerRecord())
      : bytes_(bytes), notes_(notes), peer_(std::move(peer)) {}
  bool Start(CPeerUpdatingSrv& owner) override {
    owner.SortedPeers().Insert(peer_);
    return true;
  }
  void Stop(CPeerUpdatingSrv&) override {}
  std::unique_ptr<INetSession> OpenPeerSession(const PeerRecord&) override {
    return std::make_unique<MemoryPeerSession>(bytes_, notes_);
  }

 private:
  const std::string& bytes_;
  PeerNotes& notes_;
  PeerRecord peer_;
};

// One thread reads every block from one peer: the ten highest first (each one's next
// block is taken by then: no hint), then from the first block on, each read told it
// may go on over the free blocks after it, and the last of the run, whose next block
// is finished, told nothing.
TEST_F(TaskTest, APeerIsToldToReadAheadOverTheFreeBlocksAfterItsBlock) {
  constexpr int64_t kBlock = 4096;
  constexpr int kBlocks = 16;
  const std::string bytes = kttest::PatternBytes((kBlocks - 1) * kBlock + 100, 33);
  PeerNotes notes;
  {
    CP2SPTask task(kName, {}, std::make_unique<MemoryPeerServices>(bytes, notes));
    ASSERT_TRUE(task.CreateBreakPoint(kttest::MakeBlockDescription(bytes, kBlock)));
    ASSERT_TRUE(task.Start());
    task.AddPeerThread();
    ASSERT_TRUE(task.WaitCommitExit(kFinishWaitMs));
    EXPECT_EQ(task.Progress().TaskResult(), CP2SPTaskProgress::kFinished);
    task.Stop();
  }
  ExpectDelivered(bytes);
  std::vector<std::string> expected;
  for (int id = kBlocks; id > kBlocks - 10; --id) {
    expected.push_back("read " + std::to_string((id - 1) * kBlock));
  }
  // After the highest ten, one thread reads on block after block: each read may ask
  // early up to the end of the free run after it, which ends at the blocks already
  // read (the highest ten).
  for (int id = 1; id <= kBlocks - 10; ++id) {
    if (id < kBlocks - 10) expected.push_back("hint " + std::to_string((kBlocks - 10) * kBlock));
    expected.push_back("read " + std::to_string((id - 1) * kBlock));
  }
  EXPECT_EQ(notes.Events(), expected);
}

// Downloads `bytes` in blocks of `blockSize` from one download server in memory and
// the memory peer `peer` (no thread of its own); `before` runs with the task and the
// offset before each server read.
void DownloadFromMemory(const std::string& bytes, int64_t blockSize, PeerNotes& notes,
                        const PeerRecord& peer,
                        const std::function<void(CP2SPTask&, int64_t)>& before = {}) {
  CP2SPTask task(kName, {"http://memory/pkg"},
                 std::make_unique<MemoryPeerServices>(bytes, notes, peer));
  task.SetSessionFactory([&](const std::string&, const std::map<std::string, std::string>&) {
    return std::make_unique<MemoryServerSession>(bytes, notes, [&](int64_t offset) {
      if (before) before(task, offset);
    });
  });
  ASSERT_TRUE(task.CreateBreakPoint(kttest::MakeBlockDescription(bytes, blockSize)));
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(task.WaitCommitExit(kFinishWaitMs));
  EXPECT_EQ(task.Progress().TaskResult(), CP2SPTaskProgress::kFinished);
  task.Stop();
}

// A server thread handed a block some peer holds takes one that no peer holds, while
// there is one: the servers' line is worth most to blocks no other client has. The
// peer here ranks below the server and gets no thread, so the server reads it all,
// the blocks no peer holds first.
TEST_F(TaskTest, ServerThreadsTakeTheBlocksNoPeerHoldsFirst) {
  constexpr int64_t kBlock = 4096;
  constexpr int kBlocks = 16;
  const std::string bytes = kttest::PatternBytes(kBlocks * kBlock - 7, 35);
  PeerNotes notes;
  PeerRecord peer = MemoryPeerRecord();
  peer.whole = false;
  peer.speed = 1;
  for (int id = 2; id <= kBlocks; id += 2) peer.finishedIds.push_back(BlockId(id));
  DownloadFromMemory(bytes, kBlock, notes, peer);
  ExpectDelivered(bytes);
  std::vector<int> begun;  // blocks in the order the server was first asked for them
  for (const std::string& event : notes.Events()) {
    ASSERT_EQ(event.rfind("server ", 0), 0u) << event;
    const int id = static_cast<int>(std::stoll(event.substr(7)) / kBlock) + 1;
    if (std::find(begun.begin(), begun.end(), id) == begun.end()) begun.push_back(id);
  }
  ASSERT_EQ(begun.size(), static_cast<size_t>(kBlocks));
  // A held block is taken only when every other block is taken, but the other thread
  // may not have begun its last one yet: at most one comes after the first held block.
  const auto firstHeld =
      std::find_if(begun.begin(), begun.end(), [](int id) { return id % 2 == 0; });
  EXPECT_LE(std::count_if(firstHeld, begun.end(), [](int id) { return id % 2 == 1; }), 1)
      << ::testing::PrintToString(begun);
}

// A peer that gets a block while a server sends it, and has shown itself clearly
// faster, takes over the rest: the server's read ends where it stands and the peer
// goes on from there. The block is announced during the server's second read; the
// other thread is held in the last block until the peer has read, so that nothing
// shares the block.
TEST_F(TaskTest, ABlockGoesOnFromAFasterPeerThatGotIt) {
  constexpr int64_t kUnit = ReadUnits::kServerUnit;
  constexpr int64_t kBlock = 4 * kUnit;
  const std::string bytes = kttest::PatternBytes(kBlock + 100, 36);
  PeerNotes notes;
  PeerRecord peer = MemoryPeerRecord();
  peer.whole = false;
  peer.speed = 10 * PeerRecord::kServerSpeed;
  kttest::LogCapture log;
  DownloadFromMemory(bytes, kBlock, notes, peer, [&](CP2SPTask& task, int64_t offset) {
    if (offset == kUnit) task.PeerService().SortedPeers().SetBlocks(peer, {BlockId(1)});
    if (offset == kBlock) {
      std::unique_lock<std::mutex> lock(notes.mutex);
      notes.changed.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::any_of(notes.events.begin(), notes.events.end(),
                           [](const std::string& e) { return e.rfind("read ", 0) == 0; });
      });
    }
  });
  ExpectDelivered(bytes);
  std::vector<int64_t> fromServer;
  int64_t firstFromPeer = -1;
  for (const std::string& event : notes.Events()) {
    const int64_t offset = std::stoll(event.substr(event.find(' ') + 1));
    if (event.rfind("server ", 0) == 0 && offset < kBlock) fromServer.push_back(offset);
    if (event.rfind("read ", 0) == 0 && firstFromPeer < 0) firstFromPeer = offset;
  }
  EXPECT_EQ(fromServer, (std::vector<int64_t>{0, kUnit}));
  EXPECT_EQ(firstFromPeer, 2 * kUnit);
  EXPECT_NE(log.Text().find("leaves 'http://memory/pkg' at " + std::to_string(2 * kUnit) +
                            " of block-1 for a faster peer."),
            std::string::npos);
}

TEST_F(TaskTest, WholeFileMismatchDeletesBothFiles) {
  const std::string bytes = kttest::PatternBytes(1024 * 1024 + 5, 9);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  // Every block checks out, the whole file does not.
  std::string description = kttest::MakeBlockDescription(bytes, kBlockSize);
  const std::string md5 = MD5OfBuffer(bytes.data(), bytes.size());
  description.replace(description.find(md5), md5.size(), std::string(32, '0'));
  const Outcome outcome = Download({simulator.Url("pkg.bin")}, description);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.taskResult, CP2SPTaskProgress::kFileMD5Mismatch);
  EXPECT_FALSE(platform::FileExists(Work(kName + ".p2sp")));
  EXPECT_FALSE(platform::FileExists(Work(kName + ".bp")));
  EXPECT_FALSE(platform::FileExists(Work(kName)));
  EXPECT_FALSE(platform::FileExists(Delivered()));
}

// A working file the process may not make as large as the package (a file-size limit
// here; a full disk is the same) ends the task with a failure instead of fetching
// bytes that can never be written.
TEST_F(TaskTest, WorkingFileThatCannotGrowEndsTheTask) {
  // The limit also applies to the log file, which the test writes too: it stays well
  // above the log's size and well below the package's.
  const int64_t logSize =
      static_cast<int64_t>(platform::FileSize(CLog4C::Instance().Path()).value_or(0));
  const int64_t limit = logSize + 1024 * 1024;
  const std::string bytes = kttest::PatternBytes(static_cast<size_t>(limit + 2 * 1024 * 1024), 13);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  const std::string url = simulator.Url("pkg.bin");
  const std::string description = kttest::MakeBlockDescription(bytes, kBlockSize);
  // In a child: the limit and the ignored signal are the process's own.
  EXPECT_TRUE(kttest::RunInForkedChildren(1, [&](int) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit fileLimit{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &fileLimit) != 0) return false;
    kttest::LogCapture log;
    CP2SPTask task(kName, {url});
    if (!task.CreateBreakPoint(description) || !task.Start()) return false;
    const bool ended = task.WaitCommitExit(kFinishWaitMs);
    task.Stop();
    const bool ok = ended &&
                    task.Progress().TaskResult() == CP2SPTaskProgress::kWorkingFileFailed &&
                    task.ReceivedBytes() < static_cast<int64_t>(bytes.size()) &&
                    log.Contains("the download is given up!") && log.Contains(kName + ".p2sp");
    if (!ok) std::fprintf(stderr, "result %d received %lld log:\n%s\n",
                          task.Progress().TaskResult(),
                          static_cast<long long>(task.ReceivedBytes()), log.Text().c_str());
    CP2SPTaskProgress::FreeAllBusyFiles();
    return ok;
  }));
  // The table stays for a later run with room for the file.
  EXPECT_TRUE(platform::FileExists(Work(kName + ".bp")));
  EXPECT_FALSE(platform::FileExists(Work(kName)));
}

// ---------------------------------------------------------------------------------
// Sources that hang

// A loopback listener whose accept queue is full: a connect to it is never answered.
class NeverAccepting {
 public:
  NeverAccepting() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    // With a backlog of 0 one connection fills the queue; later SYNs are dropped.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    port_ = ntohs(address.sin_port);
  }
  ~NeverAccepting() {
    ::close(filler_);
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST_F(TaskTest, StopIsBoundedWhateverTheServerDoes) {
  const std::string bytes = kttest::PatternBytes(1024 * 1024, 14);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  NeverAccepting listener;
  ASSERT_NE(listener.Port(), 0);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  struct Case {
    const char* label;
    std::string url;
    uint64_t boundMs;
  };
  const std::vector<Case> cases = {
      // The connect time-out bounds the wait; without it the system's would take minutes.
      {"connect never completes", "http://127.0.0.1:" + std::to_string(listener.Port()) + "/pkg.bin",
       (CP2SPTask::kServerConnectTimeoutS + 3) * 1000ull},
      // The receive is cut short by the stop, not by the server's long silence.
      {"server stays silent", simulator.Url("pkg.bin?stall=60000"), 3000},
  };
  for (const Case& c : cases) {
    // Stopped by Stop, and by the destructor alone.
    for (const bool explicitStop : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (explicitStop ? ", Stop" : ", destructor"));
      uint64_t stopMs = 0;
      {
        auto task = std::make_unique<CP2SPTask>(kName, std::vector<std::string>{c.url});
        ASSERT_TRUE(task->CreateBreakPoint(kttest::MakeBlockDescription(bytes, kBlockSize)));
        ASSERT_TRUE(task->Start());
        platform::SleepMs(300);  // the download threads are in their connects or receives
        const uint64_t before = platform::TickCount64();
        if (explicitStop) {
          EXPECT_TRUE(task->Stop());
        }
        task.reset();
        stopMs = platform::TickCount64() - before;
      }
      EXPECT_LT(stopMs, c.boundMs);
    }
  }
}

TEST_F(TaskTest, AServerDroppedAfterAStallIsUsedAgain) {
  const std::string bytes = kttest::PatternBytes(1024 * 1024 + 3, 15);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  // The first two requests (one per download thread) get no answer for longer than
  // the sessions wait: both threads drop the only server.
  const std::string url = simulator.Url("pkg.bin?stall=3000&stallcount=2");
  const CP2SPTask::SessionFactory impatient =
      [](const std::string& address, const std::map<std::string, std::string>&) {
        auto session = std::make_unique<CHttpSessionOnHttpSock>(address);
        session->SetReceiveTimeout(300);
        return std::unique_ptr<INetSession>(std::move(session));
      };
  kttest::LogCapture log;
  const Outcome outcome = Download({url}, kttest::MakeBlockDescription(bytes, kBlockSize),
                                   impatient);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.taskResult, CP2SPTaskProgress::kFinished);
  ExpectDelivered(bytes);
  EXPECT_TRUE(log.Contains("remove '" + url + "' from peer list!")) << log.Text();
  EXPECT_TRUE(log.Contains("Server '" + url + "' is back in the peer list."));
}

// A plain web server that knows no range header answers every block request with 200
// and the whole file. It is asked once more with the standard Range header and then
// dropped for the task; alone, the task ends as failed at once instead of fetching
// the file again and again; beside a good server, the download finishes from that one.
TEST_F(TaskTest, AServerThatIgnoresRangesIsDroppedForTheTask) {
  const std::string bytes = kttest::PatternBytes(3 * kBlockSize + 5, 21);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator ignoring;
  ASSERT_TRUE(ignoring.Start(Root()));
  Simulator good;
  ASSERT_TRUE(good.Start(Root()));
  const std::string ignoringUrl = ignoring.Url("pkg.bin?whole=1");
  struct Case {
    const char* label;
    std::vector<std::string> urls;
    int taskResult;
  };
  const Case cases[] = {
      {"alone", {ignoringUrl}, CP2SPTaskProgress::kNoSourceLeft},
      {"beside a good server", {ignoringUrl, good.Url("pkg.bin")}, CP2SPTaskProgress::kFinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.Path() + "work");
    fs::create_directories(dir_.Path() + "work");
    // Only this task's threads: a test of another process may fail a check meanwhile.
    kttest::FamilyLog log;
    const Outcome outcome = Download(c.urls, kttest::MakeBlockDescription(bytes, kBlockSize));
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.taskResult, c.taskResult);
    if (c.taskResult == CP2SPTaskProgress::kFinished) ExpectDelivered(bytes);
    const std::string text = log.Text();
    const size_t asked = Count(text, "[ERROR]: Server('" + ignoringUrl +
                                         "') ignored the range request, ask again with the Range header.");
    const size_t dropped = Count(text, "[ERROR]: Server '" + ignoringUrl +
                                           "' is dropped from this download: it does not serve ranges of the file.");
    // Alone it is asked for a block after the first; beside the good server it may
    // only ever be asked for the first block (from byte 0), which it serves rightly.
    if (c.taskResult == CP2SPTaskProgress::kNoSourceLeft) {
      EXPECT_GE(asked, 1u) << text;
    }
    EXPECT_EQ(dropped, asked > 0 ? 1u : 0u) << text;
    EXPECT_EQ(text.find("md5 verify failed"), std::string::npos) << text;
  }
  // A handful of requests in both cases (the first block, from byte 0, it can serve;
  // then each thread's two tries), where a storm of thousands came before.
  EXPECT_LE(RangeStarts(ignoring.Record()).size(), 16u);
}

// A server that refuses is asked again after a pause that doubles while it keeps
// refusing, not every few seconds for as long as the task runs.
TEST_F(TaskTest, ARefusingServerIsAskedLessAndLessOften) {
  const std::string bytes = kttest::PatternBytes(2 * kBlockSize, 22);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  // Only this task's threads: tests in other processes write to the same log.
  kttest::FamilyLog log;
  {
    CP2SPTask task(kName, {simulator.Url("pkg.bin?status=503")});
    ASSERT_TRUE(task.CreateBreakPoint(kttest::MakeBlockDescription(bytes, kBlockSize)));
    ASSERT_TRUE(task.Start());
    // One short pause and part of the doubled one.
    platform::SleepMs(CP2SPTask::kServerRetryPauseMs + 2500);
    EXPECT_TRUE(task.Stop());
  }
  const std::string text = log.Text();
  auto pauses = [&](uint32_t ms) {
    return Count(text, "try the servers again in " + std::to_string(ms) + "ms.");
  };
  // At most one short pause per download thread (a thread that fails late may already
  // meet the doubled one), then the doubled one.
  EXPECT_GE(pauses(CP2SPTask::kServerRetryPauseMs), 1u) << text;
  EXPECT_LE(pauses(CP2SPTask::kServerRetryPauseMs), static_cast<size_t>(CP2SPTask::kThreadsPerServer))
      << text;
  EXPECT_GE(pauses(2 * CP2SPTask::kServerRetryPauseMs), 1u) << text;
}

TEST_F(TaskTest, StopKeepsTheBreakPointAndAnotherTaskFinishes) {
  const std::string bytes = kttest::PatternBytes(2 * 1024 * 1024 + 17, 12);
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  {
    CP2SPTask task(kName, {simulator.Url("pkg.bin?throttle=400000")});
    ASSERT_TRUE(task.CreateBreakPoint(kttest::MakeBlockDescription(bytes, kBlockSize)));
    ASSERT_TRUE(task.Start());
    EXPECT_TRUE(task.Start());  // already running
    // Half of it in, so the second task has clearly less to fetch than the file.
    const int64_t half = static_cast<int64_t>(bytes.size()) / 2;
    while (task.Progress().DownloadedSize() < half) ASSERT_FALSE(task.WaitCommitExit(5));
    EXPECT_TRUE(task.Stop());
    EXPECT_FALSE(task.Running());
    EXPECT_TRUE(task.WaitCommitExit(0));
    EXPECT_EQ(task.Progress().TaskResult(), CP2SPTaskProgress::kRunning);
    EXPECT_LT(task.Progress().DownloadedSize(), static_cast<int64_t>(bytes.size()));
  }
  ASSERT_TRUE(platform::FileExists(Work(kName + ".bp")));
  CP2SPTask task(kName, {simulator.Url("pkg.bin")});
  EXPECT_GT(task.Progress().DownloadedSize(), 0);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(task.WaitCommitExit(kFinishWaitMs));
  EXPECT_EQ(task.Progress().TaskResult(), CP2SPTaskProgress::kFinished);
  EXPECT_LT(task.ReceivedBytes(), static_cast<int64_t>(bytes.size()));
  ExpectDelivered(bytes);
}

// ---------------------------------------------------------------------------------
// Kill and resume

// The finished blocks a saved block table records.
std::set<int> FinishedInTable(const std::string& table) {
  std::set<int> ids;
  const std::regex item(R"(<BlockItem FinishTag="true">\s*<BlockId>(\d+)</BlockId>)");
  for (std::sregex_iterator it(table.begin(), table.end(), item), end; it != end; ++it) {
    ids.insert(std::stoi((*it)[1]));
  }
  return ids;
}

TEST_F(TaskTest, ResumedRunFetchesOnlyTheBlocksTheKilledRunDidNotKeep) {
  const std::string bytes = kttest::PatternBytes(4 * 1024 * 1024 + 3, 10);
  const int64_t fileSize = static_cast<int64_t>(bytes.size());
  kttest::WriteFile(Root() + "pkg.bin", bytes);
  const std::string descriptionFile = dir_.File("description.xml");
  kttest::WriteFile(descriptionFile, kttest::MakeBlockDescription(bytes, kBlockSize));
  Simulator simulator;
  ASSERT_TRUE(simulator.Start(Root()));
  auto run = [&](kttest::ChildProcess& child, const std::string& url) {
    return child.Start(KT_P2SP_TASK_CHILD, {KT_P2SP_TASK_CHILD, dir_.Path() + "work",
                                            dir_.Path() + "tmp", kName, url, descriptionFile});
  };
  const size_t blocks = static_cast<size_t>((fileSize + kBlockSize - 1) / kBlockSize);

  // First run, slowed down, killed once the block table on disk records a third of
  // the blocks finished (it is saved at intervals, not after every block).
  {
    kttest::ChildProcess child;
    ASSERT_TRUE(run(child, simulator.Url("pkg.bin?throttle=800000")));
    ASSERT_EQ(child.ReadLine(), "start 0");
    while (FinishedInTable(kttest::ReadFile(Work(kName + ".bp"))).size() < blocks / 3) {
      auto line = child.ReadLine();
      ASSERT_TRUE(line.has_value());
      ASSERT_EQ(line->rfind("progress ", 0), 0u) << *line;
      ASSERT_LE(std::stoll(line->substr(9)), fileSize);
    }
    child.Kill();
    EXPECT_EQ(child.Wait(), 128 + 9);
  }
  const std::set<int> kept = FinishedInTable(kttest::ReadFile(Work(kName + ".bp")));
  ASSERT_GE(kept.size(), blocks / 3);
  const size_t firstRunRecord = simulator.Record().size();

  // Second run, at full speed.
  kttest::ChildProcess child;
  ASSERT_TRUE(run(child, simulator.Url("pkg.bin")));
  auto start = child.ReadLine();
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(start->rfind("start ", 0), 0u);
  EXPECT_GT(std::stoll(start->substr(6)), 0);
  std::string last;
  for (auto line = child.ReadLine(); line.has_value(); line = child.ReadLine()) {
    last = *line;
    if (last.rfind("progress ", 0) == 0) {
      ASSERT_LE(std::stoll(last.substr(9)), fileSize);
    }
    if (last.rfind("done ", 0) == 0) break;
  }
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(last.rfind("done 1 ", 0), 0u) << last;
  // The server saw it: the resumed run asked for none of the blocks the first kept.
  const std::vector<int64_t> starts = RangeStarts(simulator.Record().substr(firstRunRecord));
  EXPECT_FALSE(starts.empty());
  for (int64_t startAt : starts) {
    EXPECT_EQ(kept.count(static_cast<int>(startAt / kBlockSize) + 1), 0u) << "asked again from " << startAt;
  }
  ExpectDelivered(bytes);
}

// ---------------------------------------------------------------------------------
// Threads and life cycle

TEST_F(TaskTest, StopWithoutStartOnlyLogs) {
  // Only this thread's lines: tests in other processes stop their tasks meanwhile.
  kttest::ThreadLog log;
  CP2SPTask task(kName, {"http://127.0.0.1:1/pkg.bin"});
  EXPECT_TRUE(task.Stop());
  EXPECT_FALSE(task.Running());
  EXPECT_TRUE(log.Contains("[INFO]: P2SP task is stopping..."));
  EXPECT_FALSE(log.Contains("[INFO]: P2SP task is stopped."));
}

TEST_F(TaskTest, StartRefusesATaskWithoutBreakPoint) {
  CP2SPTask task(kName, {"http://127.0.0.1:1/pkg.bin"});
  EXPECT_FALSE(task.Start());
  EXPECT_FALSE(task.Running());
}

TEST_F(TaskTest, PeerThreadsStopAtTwentyAndOnlyWhileRunning) {
  const std::string bytes = kttest::PatternBytes(1000, 11);
  CP2SPTask task(kName, {"http://127.0.0.1:1/pkg.bin"});
  task.SetSessionFactory(
      [](const std::string&, const std::map<std::string, std::string>&) -> std::unique_ptr<INetSession> {
        return std::make_unique<DeadSession>();
      });
  task.AddPeerThread();  // not running: nothing
  EXPECT_EQ(task.PeerThreadCount(), 0);
  ASSERT_TRUE(task.CreateBreakPoint(kttest::MakeBlockDescription(bytes, 256)));
  kttest::LogCapture log;
  ASSERT_TRUE(task.Start());
  for (int i = 0; i < CP2SPTask::kMaxPeerThreads + 1; ++i) task.AddPeerThread();
  EXPECT_EQ(task.PeerThreadCount(), CP2SPTask::kMaxPeerThreads);
  // The server threads meet the dead server on their own time: give them the chance
  // before stopping (a slow build may not have got there yet).
  const std::string removed = "remove 'http://127.0.0.1:1/pkg.bin' from peer list!";
  for (int i = 0; i < 2000 && !log.Contains(removed); ++i) platform::SleepMs(10);
  EXPECT_TRUE(task.Stop());
  size_t started = 0;
  const std::string text = log.Text();
  for (size_t at = 0; (at = text.find("for p2p-downloading is startup!", at)) != std::string::npos;
       ++at) {
    ++started;
  }
  EXPECT_EQ(started, static_cast<size_t>(CP2SPTask::kMaxPeerThreads));
  // The dead server was dropped; nothing was counted as downloaded.
  EXPECT_TRUE(log.Contains(removed));
  EXPECT_EQ(task.ReceivedBytes(), 0);
  EXPECT_EQ(task.Progress().DownloadedSize(), 0);
}

// ---------------------------------------------------------------------------------
// Read sizes

struct UnitCase {
  const char* name;
  bool server;
  bool sameAddress;
  int reference;
  int verifyFailures;
  int64_t downloaded;
  int64_t readUnit;
  int64_t writeUnit;
  int64_t downloadedAfter;
};

TEST(ReadUnitsTest, ByKindOfSourceAndSharedBlock) {
  constexpr int64_t kSize = 1048576;
  const UnitCase cases[] = {
      {"server", true, false, 1, 0, 0, 51200, 51200, 0},
      {"sameAddressPeer", false, true, 1, 0, 0, 40960, 524288, 0},
      {"otherPeer", false, false, 1, 0, 0, 1000, 20480, 0},
      {"sharedBlockRestOfIt", true, false, 2, 1, 1000000, 48576, 48576, 1000000},
      {"sharedBlockFailedTwiceWhole", false, false, 2, 2, 300000, 1000, kSize, 0},
  };
  for (const UnitCase& c : cases) {
    PeerRecord peer = c.server ? PeerRecord::FromUrl("http://h/f") : PeerRecord{};
    peer.samePublicIp = c.sameAddress;
    BlockRecord block;
    block.blockId = BlockId(3);
    block.blockSize = kSize;
    block.reference = c.reference;
    block.verifyFailures = c.verifyFailures;
    block.downloadedSize = c.downloaded;
    const ReadUnits units = ReadUnits::For(peer, block);
    EXPECT_EQ(units.readUnit, c.readUnit) << c.name;
    EXPECT_EQ(units.writeUnit, c.writeUnit) << c.name;
    EXPECT_EQ(block.downloadedSize, c.downloadedAfter) << c.name;
  }
}

}  // namespace
