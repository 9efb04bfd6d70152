// One timed package download by the P2SP task, from CreateBreakPoint to the
// delivered file, as the benchmark script runs it between aria2c runs.
//
//   p2sp_task_bench <download dir> <temp dir> <file name> <block description> <url>...
//
// Prints "ms <elapsed> result <task result> rss_anon_kib <peak> received <bytes>".
// Server sessions send the standard Range header too (the benchmark uses nginx).
// BP_SAVE_INTERVAL_MS in the environment sets the breakpoint save interval.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/tls_channel.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/p2sp_task.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

// Anonymous resident memory of this process, in KiB.
long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s DIR TMP NAME DESCRIPTION URL...\n", argv[0]);
    return 64;
  }
  ::setenv("TMPDIR", argv[2], 1);
  // https URLs are verified against the CA that the reference tool is given too.
  if (const char* caFile = std::getenv("CURL_CA_BUNDLE")) SetTlsCaFile(caFile);
  if (!CP2SPConfig::SetDownloadDir(argv[1])) return 65;
  std::string description;
  if (!platform::ReadWholeFile(argv[4], description)) return 66;
  std::vector<std::string> urls(argv + 5, argv + argc);

  long peak = RssAnonKiB();
  const uint64_t start = platform::TickCount64();
  int result = 0;
  long long received = 0;
  {
    CP2SPTask task(argv[3], urls);
    // nginx knows only the standard Range header.
    task.SetSessionFactory([](const std::string& url,
                              const std::map<std::string, std::string>& headers) {
      return CP2SPTask::MakeServerSession(url, headers, true);
    });
    // BP_SAVE_INTERVAL_MS: how often the breakpoint file is saved (the task's own
    // interval by default; 0: after every commit), to see what the saves cost.
    if (const char* interval = std::getenv("BP_SAVE_INTERVAL_MS")) {
      task.Progress().SetSaveInterval(static_cast<uint32_t>(std::atol(interval)));
    }
    if (!task.CreateBreakPoint(description) || !task.Start()) return 67;
    while (!task.WaitCommitExit(20)) peak = std::max(peak, RssAnonKiB());
    peak = std::max(peak, RssAnonKiB());
    task.Stop();
    result = task.Progress().TaskResult();
    received = static_cast<long long>(task.ReceivedBytes());
  }
  std::printf("ms %llu result %d rss_anon_kib %ld received %lld\n",
              static_cast<unsigned long long>(platform::TickCount64() - start), result, peak,
              received);
  return result == 1 ? 0 : 1;
}
