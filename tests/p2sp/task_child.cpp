// A download process for the kill-and-resume test of the task: runs (or resumes) the
// download of one package from one server URL and reports its progress, so the test
// can kill it in the middle.
//
//   p2sp_task_child <download dir> <temp dir> <file name> <url> <block description file>
//
// Prints "start <downloaded at load>", then "progress <downloaded>" whenever the
// downloaded total changes, and at the end "done <task result> <received bytes>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "p2sp/p2sp_config.h"
#include "p2sp/p2sp_task.h"
#include "platform/clock.h"
#include "platform/file.h"

int main(int argc, char** argv) {
  if (argc != 6) return 64;
  ::setenv("TMPDIR", argv[2], 1);
  if (!CP2SPConfig::SetDownloadDir(argv[1])) return 65;
  std::string description;
  if (!platform::ReadWholeFile(argv[5], description)) return 66;

  CP2SPTask task(argv[3], {argv[4]});
  if (task.Progress().DownloadedSize() < 0 && !task.CreateBreakPoint(description)) return 67;
  const long long atLoad = task.Progress().DownloadedSize();
  if (!task.Start()) return 68;
  std::printf("start %lld\n", atLoad);
  std::fflush(stdout);
  long long last = -2;
  for (;;) {
    const bool ended = task.WaitCommitExit(10);
    const long long now = task.Progress().DownloadedSize();
    if (now != last) {
      std::printf("progress %lld\n", now);
      std::fflush(stdout);
      last = now;
    }
    if (ended) break;
  }
  task.Stop();
  std::printf("done %d %lld\n", task.Progress().TaskResult(),
              static_cast<long long>(task.ReceivedBytes()));
  std::fflush(stdout);
  return 0;
}
