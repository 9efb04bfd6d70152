// A download killed in the middle leaves a prefix of the right bytes on disk however the
// received bytes are gathered before they are written, and a later attempt that resumes
// from the file's length gives the identical file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/live_conf.h"
#include "common/md5.h"
#include "http/host_mng.h"
#include "http/http_sock_downloader.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tests/http/http_fixtures.h"

namespace kttest {
namespace {

TEST(DownloaderResumeTest, KilledDownloadsLeaveAPrefixAndResumeToTheSameFile) {
  TempDir dir;
  DownloadServer server;
  ASSERT_TRUE(server.Start());
  const std::string data = TestBytes(2 * 1024 * 1024 + 333, 5);
  server.AddFile("f.bin", data);
  const CHostMng hosts{CLiveConf(dir.Path())};  // no live.conf there: every host allowed
  auto makeTask = [&](const std::string& url) {
    auto task = std::make_unique<DownloadTask>();
    task->urls = {url};
    task->totalSize = static_cast<int64_t>(data.size());
    task->downloadPath = dir.File("file.tmp");
    task->destinationPath = dir.File("file");
    task->copyToDestination = true;
    task->name = "file";
    const auto onDisk = platform::FileSize(task->downloadPath);
    task->downloadedSize = onDisk ? static_cast<int64_t>(*onDisk) : 0;
    return task;
  };

  // Two attempts killed while the (slowed) server is sending, the second one resuming
  // from what the first left.
  for (const uint64_t killAt : {200 * 1024u, 900 * 1024u}) {
    SCOPED_TRACE(killAt);
    auto task = makeTask(server.Url("f.bin?throttle=1000000"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CHttpSockDownloader downloader(task.get());
      downloader.SetHostManager(&hosts);
      downloader.Download();
      ::_exit(0);
    }
    const uint64_t started = platform::TickCount64();
    while (platform::FileSize(task->downloadPath).value_or(0) < killAt &&
           platform::TickCount64() - started < 30000) {
      platform::SleepMs(5);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string onDisk = ReadFile(task->downloadPath);
    ASSERT_GE(onDisk.size(), killAt);
    ASSERT_LT(onDisk.size(), data.size());
    EXPECT_TRUE(onDisk == data.substr(0, onDisk.size()));
  }

  auto resumed = makeTask(server.Url("f.bin"));
  const int64_t from = resumed->downloadedSize;
  CHttpSockDownloader downloader(resumed.get());
  downloader.SetHostManager(&hosts);
  ASSERT_EQ(downloader.Download(), CHttpSockDownloader::kComplete);
  const std::vector<std::string> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(HeaderValue(requests.back(), "ktrange"),
            "bytes=" + std::to_string(from) + "-" + std::to_string(data.size() - 1));
  EXPECT_EQ(MD5OfFile(resumed->destinationPath), MD5OfBuffer(data.data(), data.size()));
}

}  // namespace
}  // namespace kttest
