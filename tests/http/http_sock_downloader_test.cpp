/*
 * Exercises CHttpSockDownloader against a local DownloadServer whose URL query options (cut,
 * throttle, gzip, offset, status, msg and others) shape each answer, and also against one-shot
 * servers that send crafted raw responses, a real nginx and an authenticating proxy. Each test
 * builds a DownloadTask through the DownloaderTest fixture and may seed a partial download file to
 * resume from. It then runs Download() and checks the returned code, the task's sizes, the files
 * left on disk and the requests the server recorded, chiefly the ktrange header each one carried.
 * The fixture's host manager reads a directory with no live.conf, so every host passes unless a
 * test supplies its own list.
 */
#include "http/gzip.h"
#include "http/http_sock_downloader.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/launch_records.h"
#include "common/md5.h"
#include "http/host_mng.h"
#include "platform/file.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/log_capture.h"

namespace kttest {
namespace {

// Fixture shared by every test below: a temporary directory for the task's files, a started
// DownloadServer and a host manager that allows any host, plus helpers to build tasks, seed
// resumes, run one attempt and read recorded ranges.
class DownloaderTest : public testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs against a server that never
  // started.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Every task made in one test points at the same two files in dir_, which is what lets a later
  // task resume from the file an earlier attempt left. copyToDestination is on, so a finished
  // download is expected at destinationPath unless a test turns it off.
  std::unique_ptr<DownloadTask> MakeTask(std::vector<std::string> urls, int64_t total) {
    auto task = std::make_unique<DownloadTask>();
    task->urls = std::move(urls);
    task->totalSize = total;
    task->downloadPath = dir_.File("file.tmp");
    task->destinationPath = dir_.File("file");
    task->copyToDestination = true;
    task->name = "file";
    return task;
  }

  // The download file as a resuming caller finds it: `prefix` on disk, `recorded`
  // bytes noted in the task.
  void PrepareResume(DownloadTask& task, const std::string& prefix, int64_t recorded) {
    // Both downloadedSize and lastSavedSize take the recorded value, while the file holds
    // `prefix`; range cases make the two disagree on purpose to see which one the downloader
    // trusts.
    WriteFile(task.downloadPath, prefix);
    task.downloadedSize = recorded;
    task.lastSavedSize = recorded;
  }

  // A new downloader is built per call, so nothing but the task carries over between attempts.
  // Without an explicit host manager the fixture's allow-all one is used, and the raw result is
  // returned for comparison with kComplete, kFailed or kStopped.
  int Download(DownloadTask& task, bool rangeHeader = false, const CHostMng* hosts = nullptr) {
    CHttpSockDownloader downloader(&task);
    downloader.SetRangeHeaderEnabled(rangeHeader);
    downloader.SetHostManager(hosts != nullptr ? hosts : &allHosts_);
    return downloader.Download();
  }

  // Counts requests from zero across the whole test, not per attempt; the placeholder text makes a
  // missing request fail the comparison with a readable value instead of indexing past the end.
  std::string Ktrange(size_t request) const {
    std::vector<std::string> requests = server_.Requests();
    return request < requests.size() ? HeaderValue(requests[request], "ktrange") : "(no request)";
  }

  // Declared before allHosts_, whose initializer reads this directory's path; members are built in
  // declaration order, so moving it below would hand CLiveConf an unconstructed object.
  TempDir dir_;
  DownloadServer server_;
  CHostMng allHosts_{CLiveConf(dir_.Path())};  // no live.conf there: every host allowed
};

// One resume scenario: the server's file, what the task and disk hold before the attempt, and the
// single request and finished file that must follow.
struct RangeCase {
  const char* name;
  size_t serverSize;     // bytes of the file on the server
  const char* query;     // appended to the file's URL
  int64_t total;         // task total; 0 unknown
  size_t onDisk;         // bytes of the source already in the download file
  int64_t recorded;      // downloaded size noted in the task
  bool rangeHeader;      // ENABLE_HTTP_RNAGE_HEADER
  const char* ktrange;   // the first request's range
  size_t contentOffset;  // where the file starts in the server's file
  size_t fileSize;       // size of the finished file
};
// Lets gtest print a failing parameter as its name rather than as the struct's raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadRangeTest : public DownloaderTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(DownloadRangeTest, AsksForTheMissingRangeAndEndsIdentical) {
  const RangeCase& c = GetParam();
  const std::string data = TestBytes(c.serverSize, 11);
  // The part of the server's file the task must end with; with offset=100 that is bytes 100 to
  // 5099, and the on-disk prefix is cut from it rather than from data.
  const std::string expected = data.substr(c.contentOffset, c.fileSize);
  server_.AddFile("f.bin", data);
  auto task = MakeTask({server_.Url(std::string("f.bin") + c.query)}, c.total);
  // A case with neither bytes on disk nor a recorded size keeps the task as MakeTask made it, so
  // it tests a fresh start.
  if (c.onDisk > 0 || c.recorded > 0)
    PrepareResume(*task, expected.substr(0, c.onDisk), c.recorded);

  ASSERT_EQ(Download(*task, c.rangeHeader), CHttpSockDownloader::kComplete);
  EXPECT_EQ(ReadFile(task->destinationPath), expected);
  // Total and downloaded size must both end at the finished size, even when the total started at 0
  // (unknown) or the record disagreed with the file.
  EXPECT_EQ(task->totalSize, static_cast<int64_t>(c.fileSize));
  EXPECT_EQ(task->downloadedSize, static_cast<int64_t>(c.fileSize));

  std::vector<std::string> requests = server_.Requests();
  // Exactly one request: the resume must be right the first time, with no retry from zero.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(HeaderValue(requests[0], "ktrange"), c.ktrange);
  // The standard Range header appears only when enabled, and then it carries the same value as
  // ktrange and precedes it in the request.
  EXPECT_EQ(HasHeader(requests[0], "Range"), c.rangeHeader);
  if (c.rangeHeader) {
    EXPECT_EQ(HeaderValue(requests[0], "Range"), c.ktrange);
    EXPECT_LT(requests[0].find("\nRange: "), requests[0].find("\nktrange: "));
  }
}

// Worked ranges: keeping 1000 of 5000 bytes asks 1000-4999; offset=100 shifts both ends to
// 1100-5099; an unknown total asks from 0 with an open end and drops the 700 stale bytes. Where
// file and record disagree (3000 on disk vs 1000 recorded, 2000 vs 4000), the range starts at the
// file's length.
INSTANTIATE_TEST_SUITE_P(
    Ranges, DownloadRangeTest,
    testing::Values(
        RangeCase{"UnknownTotalAsksFromZero", 5000, "", 0, 0, 0, false, "bytes=0-", 0, 5000},
        RangeCase{"UnknownTotalDropsStaleBytes", 5000, "", 0, 700, 700, false, "bytes=0-", 0, 5000},
        RangeCase{"ResumesAfterTheRecordedBytes", 5000, "", 5000, 1000, 1000, false,
                  "bytes=1000-4999", 0, 5000},
        RangeCase{"OffsetParameterShiftsTheRange", 5100, "?offset=100", 5000, 1000, 1000, false,
                  "bytes=1100-5099", 100, 5000},
        RangeCase{"RangeHeaderGoesFirst", 5000, "", 5000, 1000, 1000, true, "bytes=1000-4999", 0,
                  5000},
        RangeCase{"LongerFileThanRecordedContinuesFromFile", 5000, "", 5000, 3000, 1000, false,
                  "bytes=3000-4999", 0, 5000},
        RangeCase{"ShorterFileThanRecordedContinuesFromFile", 5000, "", 5000, 2000, 4000, false,
                  "bytes=2000-4999", 0, 5000}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// With range headers on, one extra header and global lock and session values set, the single
// request must carry each listed header with its value, in exactly the listed order.
TEST_F(DownloaderTest, SendsTheDownloadHeaderSetInOrder) {
  server_.AddFile("f.bin", TestBytes(100));
  FakeSessionCookies cookies("SID-77");
  ScopedSessionCookies installed(&cookies);
  // Sets the global lock number the request must carry; it is cleared again after the download so
  // later tests do not inherit it.
  SetFieldText(CreateGlobalAuthInfo().lockNumber, "LN-0042");
  auto task = MakeTask({server_.Url("f.bin")}, 100);
  CHttpSockDownloader downloader(task.get());
  downloader.SetRangeHeaderEnabled(true);
  downloader.SetHostManager(&allHosts_);
  // Headers added through ExtraHeaders() are expected before every header the downloader adds
  // itself.
  downloader.ExtraHeaders()["X-Extra"] = "e";
  ASSERT_EQ(downloader.Download(), CHttpSockDownloader::kComplete);
  SetFieldText(CreateGlobalAuthInfo().lockNumber, "");

  std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Extra", "e"},          {"Range", "bytes=0-99"},   {"ktrange", "bytes=0-99"},
      {"lockNumber", "LN-0042"}, {"ktSessionId", "SID-77"}, {"ktTag", "Snts"}};
  // Each header is searched with its leading newline, so its offset is above 0 and must also
  // exceed the previous header's; starting from 0 also keeps the first one off the request line.
  size_t last = 0;
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(HeaderValue(request, name), value);
    size_t at = request.find("\n" + name + ": ");
    EXPECT_GT(at, last);
    last = at;
  }
  // KTCustomTag belongs only on a retry after a handled message, so a first request must not carry
  // it.
  EXPECT_FALSE(HasHeader(request, "KTCustomTag"));
}

TEST_F(DownloaderTest, SpecificSessionIdIsLogged) {
  server_.AddFile("f.bin", TestBytes(10));
  auto task = MakeTask({server_.Url("f.bin")}, 10);
  CHttpSockDownloader downloader(task.get());
  downloader.SetHostManager(&allHosts_);
  downloader.ExtraHeaders()["ktSessionId"] = "mine";
  LogCapture log;
  ASSERT_EQ(downloader.Download(), CHttpSockDownloader::kComplete);
  // A ktSessionId supplied through ExtraHeaders must be reported by this event line.
  EXPECT_TRUE(log.Contains("[EVENT]: Use specific sessionID for download operation!"));
}

TEST_F(DownloaderTest, ResumeAfterCutConnectionsGivesIdenticalFile) {
  const std::string data = TestBytes(200000, 3);
  server_.AddFile("f.bin", data);
  // Every request of the first attempt is cut after 30000 bytes.
  auto task = MakeTask({server_.Url("f.bin?cut=30000")}, 200000);
  // The failed attempt keeps 90000 bytes, and each of its requests starts its range at the file's
  // length at that moment: 0, then 30000, then 60000.
  EXPECT_EQ(Download(*task), CHttpSockDownloader::kFailed);
  EXPECT_EQ(platform::FileSize(task->downloadPath), 90000u);
  EXPECT_EQ(Ktrange(0), "bytes=0-199999");
  EXPECT_EQ(Ktrange(1), "bytes=30000-199999");
  EXPECT_EQ(Ktrange(2), "bytes=60000-199999");

  // A later attempt, as the program-file update makes it: the size is the file's.
  auto resumed = MakeTask({server_.Url("f.bin")}, 200000);
  // Only downloadedSize comes from the file here; lastSavedSize stays as MakeTask left it, unlike
  // in PrepareResume.
  resumed->downloadedSize = static_cast<int64_t>(*platform::FileSize(resumed->downloadPath));
  ASSERT_EQ(Download(*resumed), CHttpSockDownloader::kComplete);
  // The fourth recorded request is the first of the new attempt and starts at the 90000 bytes
  // kept.
  EXPECT_EQ(Ktrange(3), "bytes=90000-199999");
  EXPECT_EQ(MD5OfFile(resumed->destinationPath), MD5OfBuffer(data.data(), data.size()));
}

// A stock nginx serving a static file checks that the standard Range header, enabled here,
// continues a resume.
TEST_F(DownloaderTest, ResumesFromNginxWithTheRangeHeader) {
  TempDir root;
  const std::string data = TestBytes(300000, 5);
  WriteFile(root.File("pkg.bin"), data);
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path()));
  auto task = MakeTask({"http://127.0.0.1:" + std::to_string(nginx.Port()) + "/pkg.bin"}, 300000);
  // 123457 bytes are kept; an answer from byte zero appended after them would change the digest.
  PrepareResume(*task, data.substr(0, 123457), 123457);
  ASSERT_EQ(Download(*task, /*rangeHeader=*/true), CHttpSockDownloader::kComplete);
  // nginx ignores ktrange: only an answer to Range continues the file correctly.
  EXPECT_EQ(MD5OfFile(task->destinationPath), MD5OfBuffer(data.data(), data.size()));
}

// gzip makes the server send the file packed; copy and deleteDownload set the task's finishing
// flags; the last two fields say which files must exist afterwards.
struct FinishCase {
  const char* name;
  bool gzip;
  bool copy;
  bool deleteDownload;
  int64_t total;  // 0: unknown; -1: the packed size
  bool destinationMade;
  bool downloadFileKept;
};
void PrintTo(const FinishCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadFinishTest : public DownloaderTest, public testing::WithParamInterface<FinishCase> {};

TEST_P(DownloadFinishTest, ProducesTheUnpackedFile) {
  const FinishCase& c = GetParam();
  const std::string data = TestBytes(150000, 9);
  const std::string packed = GzipBytes(data);
  server_.AddFile("f.bin", data);
  // A total of -1 becomes the packed length, so the task's total matches the bytes on the wire
  // rather than the unpacked file.
  auto task = MakeTask({server_.Url(c.gzip ? "f.bin?gzip=1" : "f.bin")},
                       c.total < 0 ? static_cast<int64_t>(packed.size()) : c.total);
  task->copyToDestination = c.copy;
  task->deleteDownloadFile = c.deleteDownload;
  CHttpSockDownloader downloader(task.get());
  downloader.SetHostManager(&allHosts_);
  ASSERT_EQ(downloader.Download(), CHttpSockDownloader::kComplete);
  EXPECT_TRUE(downloader.IsComplete());
  // FinalSize reports the unpacked size, 150000 here, whatever total the task was given.
  EXPECT_EQ(downloader.FinalSize(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(platform::FileExists(task->destinationPath), c.destinationMade);
  EXPECT_EQ(platform::FileExists(task->downloadPath), c.downloadFileKept);
  // Without a destination copy the unpacked result must sit in the download file itself, as in
  // GzipUnpackedInPlace.
  const std::string& result = c.destinationMade ? task->destinationPath : task->downloadPath;
  EXPECT_EQ(MD5OfFile(result), MD5OfBuffer(data.data(), data.size()));
}

// The destination exists exactly when copy is set; in these cases the download file is removed
// only when copy and deleteDownload are both set.
INSTANTIATE_TEST_SUITE_P(
    Finishing, DownloadFinishTest,
    testing::Values(FinishCase{"GzipUnpackedToDestination", true, true, false, 0, true, true},
                    FinishCase{"GzipUnpackedAndPackedDeleted", true, true, true, -1, true, false},
                    FinishCase{"GzipUnpackedInPlace", true, false, false, -1, false, true},
                    FinishCase{"PlainCopied", false, true, false, 150000, true, true},
                    FinishCase{"PlainCopiedAndDeleted", false, true, true, 0, true, false},
                    FinishCase{"PlainLeftInPlace", false, false, false, 150000, false, true}),
    [](const testing::TestParamInfo<FinishCase>& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, MemoryModeReceivesAndUnpacks) {
  const std::string data = TestBytes(40000, 2);
  server_.AddFile("f.bin", data);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    // Total 0 is unknown, so the buffer must still end up holding the whole body from the answer
    // alone.
    auto task = MakeTask({server_.Url(gzip ? "f.bin?gzip=1" : "f.bin")}, 0);
    task->memoryMode = true;
    ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
    ASSERT_TRUE(task->memoryBuffer.has_value());
    std::string received(task->memoryBuffer->begin(), task->memoryBuffer->end());
    // A plain buffer has one zero byte more than the file.
    EXPECT_EQ(received, gzip ? data : data + std::string(1, '\0'));
    // Memory mode writes no download file at all.
    EXPECT_FALSE(platform::FileExists(task->downloadPath));
  }
}

TEST_F(DownloaderTest, MemoryModeStartsAgainFromZeroAfterACut) {
  const std::string data = TestBytes(40000, 4);
  server_.AddFile("f.bin", data);
  // cutcount=1 cuts only the first request, after 10000 bytes; both recorded ranges must be
  // 0-39999, so memory mode starts over instead of resuming.
  auto task = MakeTask({server_.Url("f.bin?cut=10000&cutcount=1")}, 40000);
  task->memoryMode = true;
  ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  // Only the first 40000 bytes are compared, leaving out the trailing zero a plain buffer carries.
  EXPECT_EQ(std::string(task->memoryBuffer->begin(), task->memoryBuffer->begin() + 40000), data);
  EXPECT_EQ(Ktrange(0), "bytes=0-39999");
  EXPECT_EQ(Ktrange(1), "bytes=0-39999");
}

TEST_F(DownloaderTest, MemoryBufferGrowsWithALargerServerTotal) {
  const std::string data = TestBytes(5000, 19);
  server_.AddFile("f.bin", data);
  // The first server cuts after the buffer was made for 3000 bytes; the second
  // reports the real total of 5000.
  auto task = MakeTask({server_.Url("f.bin?cut=1000"), server_.Url("f.bin?ignoreend=1")}, 3000);
  task->memoryMode = true;
  ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  EXPECT_EQ(std::string(task->memoryBuffer->begin(), task->memoryBuffer->end()),
            data + std::string(1, '\0'));
}

TEST_F(DownloaderTest, CompleteFileIsProbedForItsEncodingAndFinished) {
  const std::string data = TestBytes(60000, 6);
  const std::string packed = GzipBytes(data);
  server_.AddFile("f.bin", data);
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip);
    const std::string& onDisk = gzip ? packed : data;
    auto task = MakeTask({server_.Url(gzip ? "f.bin?gzip=1" : "f.bin")},
                         static_cast<int64_t>(onDisk.size()));
    // No destination exists, so the downloader cannot finish without contacting the server.
    platform::RemoveFile(task->destinationPath);
    // The download file already holds every byte, packed or plain, and the recorded size equals
    // the total.
    PrepareResume(*task, onDisk, static_cast<int64_t>(onDisk.size()));
    size_t before = server_.Requests().size();

    ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
    EXPECT_EQ(ReadFile(task->destinationPath), data);
    // The probe's two bytes neither reset the download nor change the total.
    EXPECT_EQ(ReadFile(task->downloadPath), onDisk);
    EXPECT_EQ(task->downloadedSize, static_cast<int64_t>(onDisk.size()));
    EXPECT_EQ(task->totalSize, static_cast<int64_t>(onDisk.size()));
    // The probe is the attempt's only request and asks for just bytes 0-1; in the gzip case the
    // complete file must still be unpacked to data.
    ASSERT_EQ(server_.Requests().size(), before + 1);
    EXPECT_EQ(Ktrange(before), "bytes=0-1");
  }
}

TEST_F(DownloaderTest, CompleteFileWithDestinationNeedsNoRequest) {
  const std::string data = TestBytes(3000, 6);
  server_.AddFile("f.bin", data);
  auto task = MakeTask({server_.Url("f.bin")}, 3000);
  PrepareResume(*task, data, 3000);
  WriteFile(task->destinationPath, data);
  // With a complete download file and an existing destination, the attempt completes without a
  // single request.
  EXPECT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DownloaderTest, LargerServerTotalStartsAgainAtZero) {
  const std::string data = TestBytes(5000, 8);
  server_.AddFile("f.bin", data);
  // The service said 3000 bytes; the file server sends everything from the start.
  auto task = MakeTask({server_.Url("f.bin?ignoreend=1")}, 3000);
  // 1000 of the announced 3000 bytes are kept, so the first range is 1000-2999; the server sends
  // all 5000 from the start, the mismatch is logged, the total becomes 5000 and a second request
  // asks 0-4999.
  PrepareResume(*task, data.substr(0, 1000), 1000);
  LogCapture log;
  ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  EXPECT_TRUE(
      log.Contains("[EXCEPTION]: File total size is exception！App server：3000B,File "
                   "server:5000B.Try to fix it!"));
  EXPECT_EQ(task->totalSize, 5000);
  EXPECT_EQ(ReadFile(task->destinationPath), data);
  EXPECT_EQ(Ktrange(0), "bytes=1000-2999");
  EXPECT_EQ(Ktrange(1), "bytes=0-4999");
}

TEST_F(DownloaderTest, DownloadLongerThanTotalIsDiscarded) {
  const std::string data = TestBytes(5000, 12);
  server_.AddFile("f.bin", data);
  for (int64_t recorded : {int64_t{6000}, int64_t{1000}}) {
    SCOPED_TRACE(recorded);
    auto task = MakeTask({server_.Url("f.bin")}, 5000);
    // The 6000-byte file is longer than the total of 5000; whether the record is above the total
    // (6000) or below it (1000), the file is discarded and the result equals the server's.
    PrepareResume(*task, std::string(6000, 'x'), recorded);
    ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
    EXPECT_EQ(ReadFile(task->destinationPath), data);
  }
}

TEST_F(DownloaderTest, BytesBeyondTheFileAreDropped) {
  const std::string data = TestBytes(3000, 17);
  server_.AddFile("f.bin", data);
  // extra=500 appends 500 bytes after the 3000 of the file; both the download file and its copy
  // must hold exactly the 3000.
  auto task = MakeTask({server_.Url("f.bin?extra=500")}, 3000);
  ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  EXPECT_EQ(ReadFile(task->downloadPath), data);
  EXPECT_EQ(ReadFile(task->destinationPath), data);
}

using DownloaderDeathTest = DownloaderTest;

TEST_F(DownloaderDeathTest, WriteFailureIsNotTakenForCompletion) {
  server_.AddFile("f.bin", TestBytes(5000, 18));
  auto task = MakeTask({server_.Url("f.bin")}, 5000);
  // EXPECT_EXIT runs the lambda in a child process, so the download file checked afterwards is the
  // one the child left.
  task->copyToDestination = false;  // the download file is the result
  // In a child process whose files may not grow beyond 2000 bytes.
  auto downloadWithFullDisk = [&] {
    // The default action of SIGXFSZ ends the process when the size limit is hit; ignoring it turns
    // the limit into a failed write that the downloader must report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // 2000 bytes, well under the 5000 the server sends.
    limit.rlim_cur = limit.rlim_max = 2000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result travels to the parent as the exit code plus 10; _Exit ends the child at once
    // without running destructors there.
    std::_Exit(10 + Download(*task));
  };
  EXPECT_EXIT(downloadWithFullDisk(), testing::ExitedWithCode(10 + CHttpSockDownloader::kFailed),
              "");
  EXPECT_LE(platform::FileSize(task->downloadPath).value_or(0), 2000u);
}

TEST_F(DownloaderTest, ShortContentLengthFailsEveryRound) {
  server_.AddFile("f.bin", TestBytes(5000));
  // length=10 announces far fewer bytes than the 5000 still missing, which fails every round, so
  // the server records exactly kRounds requests.
  auto task = MakeTask({server_.Url("f.bin?length=10")}, 5000);
  LogCapture log;
  EXPECT_EQ(Download(*task), CHttpSockDownloader::kFailed);
  EXPECT_TRUE(log.Contains("[EXCEPTION]: File left size is greater than content length!"));
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(CHttpSockDownloader::kRounds));
}

TEST_F(DownloaderTest, FailedUrlGivesWayToTheNext) {
  const std::string data = TestBytes(2000, 13);
  server_.AddFile("f.bin", data);
  std::string refused = "http://127.0.0.1:" + std::to_string(FindFreePort()) + "/f.bin";
  // The refused port never sees a request, the 404 answer is one and the third URL serves the
  // file, so the server records two requests.
  auto task = MakeTask({refused, server_.Url("f.bin?status=404"), server_.Url("f.bin")}, 2000);
  ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  EXPECT_EQ(ReadFile(task->destinationPath), data);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(DownloaderTest, MessageOnSuccessIsHandledThenRepeatedWithCustomTag) {
  const std::string data = TestBytes(3000, 14);
  server_.AddFile("f.bin", data);
  const std::string message = "KTInfoTip::1002&&&&title&&session expired";
  FakeMessageHandler handler;
  handler.answer = true;
  // The handler accepts the message and supplies TAG-1, which the retry sends as KTCustomTag;
  // msgunless=TAG-1 makes the server send the file instead of the message once that tag is
  // present.
  handler.retransferHeader = "TAG-1";
  ScopedMessageHandler installedHandler(&handler);
  FakeSessionCookies cookies("SECRET-SID-9917");
  ScopedSessionCookies installedCookies(&cookies);
  auto task = MakeTask({server_.Url("f.bin?msg=" + UrlEncode(message) + "&msgunless=TAG-1")}, 3000);
  LogCapture log;

  ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  EXPECT_EQ(ReadFile(task->destinationPath), data);
  ASSERT_EQ(handler.messages.size(), 1u);
  EXPECT_EQ(handler.messages[0], message);
  EXPECT_TRUE(handler.allowRetries[0]);
  std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(HasHeader(requests[0], "KTCustomTag"));
  EXPECT_EQ(HeaderValue(requests[1], "KTCustomTag"), "TAG-1");
  // The retry still asks for the whole file, 0-2999.
  EXPECT_EQ(HeaderValue(requests[1], "ktrange"), "bytes=0-2999");

  std::string text = log.Text();
  // The failed first session is logged with its request headers, but the session id is masked as
  // *** and its value never reaches the log.
  EXPECT_NE(
      text.find("[ERROR]: OpenHttpSession('" + task->urls[0] + "') failed!\nRequest header:\n"),
      std::string::npos);
  EXPECT_NE(text.find("ktSessionId: ***"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-SID-9917"), std::string::npos);
}

TEST_F(DownloaderTest, DeclinedMessageStopsTheDownload) {
  server_.AddFile("f.bin", TestBytes(3000));
  FakeMessageHandler handler;  // declines
  ScopedMessageHandler installed(&handler);
  // The default FakeMessageHandler declines, so the attempt stops after the one request that
  // carried the message and no destination is made.
  auto task = MakeTask({server_.Url("f.bin?msg=" + UrlEncode("KTInfoTip::1004&&&&t&&x"))}, 3000);
  EXPECT_EQ(Download(*task), CHttpSockDownloader::kStopped);
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_FALSE(platform::FileExists(task->destinationPath));
}

TEST_F(DownloaderTest, CancelDuringReceiveKeepsThePartialFile) {
  server_.AddFile("f.bin", TestBytes(400000, 15));
  auto task = MakeTask({server_.Url("f.bin?throttle=100000")}, 400000);
  // Sets cancel as soon as the first bytes are counted; the throttled server keeps the transfer
  // from finishing before that.
  std::thread canceller([&task] {
    while (task->downloadedSize == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task->cancel = 1;
  });
  int result = Download(*task);
  canceller.join();
  EXPECT_EQ(result, CHttpSockDownloader::kStopped);
  int64_t kept = task->downloadedSize;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 400000);
  // The file holds exactly the reported downloadedSize, so a later resume starts at the right
  // byte.
  EXPECT_EQ(platform::FileSize(task->downloadPath), static_cast<uint64_t>(kept));
  EXPECT_FALSE(platform::FileExists(task->destinationPath));
}

TEST_F(DownloaderTest, HostOutsideTheListIsNeverContacted) {
  server_.AddFile("f.bin", TestBytes(100));
  TempDir confDir;
  WriteFile(confDir.File("live.conf"), "[HOST OPTION]\nNAME=files.example.test,cdn.example.test\n");
  CHostMng hosts{CLiveConf(confDir.Path())};
  auto task = MakeTask({server_.Url("f.bin")}, 100);
  LogCapture log;
  EXPECT_EQ(Download(*task, false, &hosts), CHttpSockDownloader::kFailed);
  EXPECT_TRUE(server_.Record().empty());
  EXPECT_TRUE(log.Contains("[ERROR]: Host-'127.0.0.1' is not in specific host list."));
}

// One-shot servers that answer a download with something a trustworthy server would
// not send, and how the attempt ends. Time limits are short settings here.
struct HostileDownloadCase {
  const char* name;
  std::string response;
  Pace pace;
  int64_t total;         // task total; 0 unknown
  size_t resumeAt;       // bytes of kFile already in the download file
  bool memory;           // memory mode
  // The code Download() must return for this answer.
  int result;
  std::string produced;  // the destination file (or memory buffer) after a success
  int64_t totalAfter;    // the task's total afterwards
};
void PrintTo(const HostileDownloadCase& c, std::ostream* os) {
  *os << c.name;
}

// The file every crafted answer is compared against; resume prefixes and expected bodies are cut
// from it.
const std::string kFile = TestBytes(5000, 23);

// Status line, the given header lines, a blank line, then the body; nothing is added, so each case
// controls every header it sends.
std::string Answer(const std::string& statusAndHeaders, const std::string& body) {
  return "HTTP/1.1 " + statusAndHeaders + "\r\n\r\n" + body;
}

class HostileDownloadTest : public DownloaderTest,
                            public testing::WithParamInterface<HostileDownloadCase> {};

TEST_P(HostileDownloadTest, FailsClearlyOrGetsTheRightFile) {
  const HostileDownloadCase& c = GetParam();
  OneShotServer server(c.response, c.pace);
  auto task = MakeTask({"http://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin"}, c.total);
  task->memoryMode = c.memory;
  if (c.resumeAt > 0) PrepareResume(*task, kFile.substr(0, c.resumeAt), c.resumeAt);
  CHttpSockDownloader downloader(task.get());
  downloader.SetHostManager(&allHosts_);
  // Short receive timeout and head deadline keep the stalled and trickling cases quick.
  downloader.SetReceiveTimeout(400);
  downloader.SetHeadDeadline(600);

  EXPECT_EQ(downloader.Download(), c.result);
  // Every case states the total the task must hold afterwards, including claimed lengths that the
  // attempt refused.
  EXPECT_EQ(task->totalSize, c.totalAfter);
  if (c.memory) {
    // Room grows with what arrived, not with what the server claimed (a claim beyond
    // what memory mode holds makes no buffer at all).
    if (task->memoryBuffer.has_value()) {
      EXPECT_LE(task->memoryBuffer->capacity(),
                static_cast<size_t>(CHttpSockDownloader::kInitialMemoryReserve));
    }
    if (c.result == CHttpSockDownloader::kComplete) {
      ASSERT_TRUE(task->memoryBuffer.has_value());
      EXPECT_EQ(std::string(task->memoryBuffer->begin(), task->memoryBuffer->end()),
                c.produced + std::string(1, '\0'));
    }
  } else if (c.result == CHttpSockDownloader::kComplete) {
    EXPECT_EQ(ReadFile(task->destinationPath), c.produced);
  } else {
    EXPECT_FALSE(platform::FileExists(task->destinationPath));
    // Bytes kept for a resume are never overwritten by a wrong answer.
    if (c.resumeAt > 0) {
      EXPECT_EQ(ReadFile(task->downloadPath), kFile.substr(0, c.resumeAt));
    }
  }
}

// 4294967306 is 2^32 + 10: read as 32 bits it would match the ten bytes sent, so the attempt must
// fail and keep the full number. 1099511627776 is 2^40. With 1000 bytes kept, a 206 from byte 0 or
// a Content-Range without an end is refused, a 206 from 1000 is appended, and a 200 with the whole
// file starts over at zero.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileDownloadTest,
    testing::Values(
        HostileDownloadCase{"LengthBeyond32BitsIsNotTen",
                            Answer("200 OK\r\nContent-Length: 4294967306", "0123456789"), {}, 0, 0,
                            false, CHttpSockDownloader::kFailed, "", 4294967306},
        HostileDownloadCase{"ClaimedTebibyteIsNotAllocated",
                            Answer("200 OK\r\nContent-Length: 1099511627776", "0123456789"), {}, 0,
                            0, true, CHttpSockDownloader::kFailed, "", 1099511627776},
        HostileDownloadCase{"MemoryModeStillReceivesAWholeFile",
                            Answer("200 OK\r\nContent-Length: 5000", kFile), {}, 0, 0, true,
                            CHttpSockDownloader::kComplete, kFile, 5000},
        HostileDownloadCase{"RangeStartingElsewhereIsRefused",
                            Answer("206 Partial Content\r\nContent-Range: bytes 0-3999/5000\r\n"
                                   "Content-Length: 4000",
                                   kFile.substr(0, 4000)),
                            {}, 5000, 1000, false, CHttpSockDownloader::kFailed, "", 5000},
        HostileDownloadCase{"TailForAnUnknownTotalIsNotTheFile",
                            Answer("206 Partial Content\r\nContent-Range: bytes 3000-4999/5000\r\n"
                                   "Content-Length: 2000",
                                   kFile.substr(3000)),
                            {}, 0, 0, false, CHttpSockDownloader::kFailed, "", 0},
        HostileDownloadCase{"ShortRangeForAnUnknownTotalIsNotTheFile",
                            Answer("206 Partial Content\r\nContent-Range: bytes 0-999/5000\r\n"
                                   "Content-Length: 1000",
                                   kFile.substr(0, 1000)),
                            {}, 0, 0, false, CHttpSockDownloader::kFailed, "", 0},
        HostileDownloadCase{"MalformedContentRangeIsRefused",
                            Answer("206 Partial Content\r\nContent-Range: bytes 1000-/5000\r\n"
                                   "Content-Length: 4000",
                                   kFile.substr(1000)),
                            {}, 5000, 1000, false, CHttpSockDownloader::kFailed, "", 5000},
        HostileDownloadCase{"WholeFileForARangeStartsAgainAtZero",
                            Answer("200 OK\r\nContent-Length: 5000", kFile), {}, 5000, 1000, false,
                            CHttpSockDownloader::kComplete, kFile, 5000},
        HostileDownloadCase{"RightRangeIsAppended",
                            Answer("206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n"
                                   "Content-Length: 4000",
                                   kFile.substr(1000)),
                            {}, 5000, 1000, false, CHttpSockDownloader::kComplete, kFile, 5000},
        HostileDownloadCase{"EndlessHeadIsNotFileData",
                            "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n" + FillerHeaderLines(100000),
                            {}, 0, 0, false, CHttpSockDownloader::kFailed, "", 0},
        HostileDownloadCase{"TricklingHeadMissesItsDeadline",
                            Answer("200 OK\r\nContent-Length: 10\r\nX-Slow: " +
                                       std::string(40, 's'),
                                   "0123456789"),
                            Pace{1, 50, 0}, 10, 0, false, CHttpSockDownloader::kFailed, "", 10},
        HostileDownloadCase{"StalledBodyEndsTheAttempt",
                            Answer("200 OK\r\nContent-Length: 5000", kFile.substr(0, 100)),
                            Pace{0, 0, 5000}, 5000, 0, false, CHttpSockDownloader::kFailed, "",
                            5000},
        HostileDownloadCase{"ChunkedBodyIsSavedWithoutFraming",
                            Answer("200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10",
                                   "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"),
                            {}, 10, 0, false, CHttpSockDownloader::kComplete, "0123456789", 10},
        HostileDownloadCase{"MsgInOtherHeadersIsNoMessage",
                            Answer("200 OK\r\nServer: imsgd\r\nContent-Type: application/msgpack\r\n"
                                   "Content-Length: 10",
                                   "0123456789"),
                            {}, 10, 0, false, CHttpSockDownloader::kComplete, "0123456789", 10}),
    [](const testing::TestParamInfo<HostileDownloadCase>& info) {
      // The case name becomes the test name.
      return std::string(info.param.name);
    });

TEST_F(DownloaderTest, GzipBeyondTheAnnouncedSizeFails) {
  // 2 MB of zeros pack into a few kilobytes.
  server_.AddFile("f.bin", std::string(2000000, '\0'));
  for (int64_t announced : {int64_t{100000}, int64_t{2000000}}) {
    SCOPED_TRACE(announced);
    auto task = MakeTask({server_.Url("f.bin?gzip=1")}, 0);
    task->unpackedSize = announced;
    LogCapture log;
    int result = Download(*task);
    if (announced < 2000000) {
      EXPECT_EQ(result, CHttpSockDownloader::kFailed);
      EXPECT_FALSE(platform::FileExists(task->destinationPath));
      EXPECT_TRUE(log.Contains("unpacks to more than 100000B,stop unpacking."));
    } else {
      EXPECT_EQ(result, CHttpSockDownloader::kComplete);
      EXPECT_EQ(platform::FileSize(task->destinationPath), 2000000u);
    }
  }
}

// An answer kept in memory is bounded by the size the caller expects, or by a few MiB
// when it expects none: a small gzip bomb, or a large plain body, cannot take the
// memory that a file download may take on disk.
TEST_F(DownloaderTest, MemoryModeIsBoundedByExpectedOrSmallDefaultSize) {
  struct Case {
    const char* name;
    size_t fileSize;
    const char* query;
    int64_t unpackedSize;
    int expected;
  };
  // The bound used when no size is announced: gzipped zeros of four times the bound and a plain
  // body one byte over it fail, while half the bound unpacked succeeds.
  const uint64_t bound = kDefaultMemoryUnpackLimit;
  const Case cases[] = {
      {"gzip beyond the announced size", 2000000, "?gzip=1", 100000, CHttpSockDownloader::kFailed},
      {"gzip bomb, no size announced", bound * 4, "?gzip=1", 0, CHttpSockDownloader::kFailed},
      {"plain body beyond the default", bound + 1, "", 0, CHttpSockDownloader::kFailed},
      {"gzip within the default", bound / 2, "?gzip=1", 0, CHttpSockDownloader::kComplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces f.bin, so the same URL serves the new size.
    server_.AddFile("f.bin", std::string(c.fileSize, '\0'));
    auto task = MakeTask({server_.Url(std::string("f.bin") + c.query)}, 0);
    task->memoryMode = true;
    task->unpackedSize = c.unpackedSize;
    EXPECT_EQ(Download(*task), c.expected);
    if (c.expected == CHttpSockDownloader::kComplete) {
      ASSERT_TRUE(task->memoryBuffer.has_value());
      // A gzip buffer holds exactly the unpacked bytes, without the trailing zero a plain buffer
      // gets.
      EXPECT_EQ(task->memoryBuffer->size(), c.fileSize);
    }
  }
}

// Adds a tinyproxy that demands the pair kt / s3cret and a fake provider that points at it and
// answers its prompt with the same pair; each test installs the provider itself.
class DownloaderProxyTest : public DownloaderTest {
 protected:
  void SetUp() override {
    DownloaderTest::SetUp();
    ASSERT_TRUE(proxy_.Start("kt", "s3cret"));
    provider_.proxyText = "127.0.0.1:" + std::to_string(proxy_.Port());
    provider_.promptUser = "kt";
    provider_.promptPassword = "s3cret";
  }

  TinyproxyServer proxy_;
  FakeProxyProvider provider_;
};

TEST_F(DownloaderProxyTest, GoesThroughTheProxyAfterThePrompt) {
  const std::string data = TestBytes(20000, 16);
  server_.AddFile("f.bin", data);
  ScopedProxyProvider installed(&provider_);
  auto task = MakeTask({server_.Url("f.bin")}, 20000);
  ASSERT_EQ(Download(*task), CHttpSockDownloader::kComplete);
  EXPECT_EQ(ReadFile(task->destinationPath), data);
  // The proxy's 407 leads to exactly one prompt, and the origin server sees one request with the
  // whole range.
  EXPECT_EQ(provider_.prompts, 1);
  std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);  // the 407 came from the proxy
  EXPECT_EQ(HeaderValue(requests[0], "ktrange"), "bytes=0-19999");
  EXPECT_FALSE(HasHeader(requests[0], "Proxy-Authorization"));  // the proxy keeps it
}

TEST_F(DownloaderProxyTest, DeclinedPromptStops) {
  server_.AddFile("f.bin", TestBytes(100));
  // A declined prompt ends the attempt as stopped, and no request reaches the server.
  provider_.promptAccepts = false;
  ScopedProxyProvider installed(&provider_);
  auto task = MakeTask({server_.Url("f.bin")}, 100);
  EXPECT_EQ(Download(*task), CHttpSockDownloader::kStopped);
  EXPECT_TRUE(server_.Record().empty());
}

}  // namespace
}  // namespace kttest
