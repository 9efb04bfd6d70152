// A download process for the kill-and-resume test: resumes (or starts) the download
// of a file from its bytes on disk and prints a line after every commit, so the test
// can kill it at a chosen moment.
//
//   p2sp_commit_child <download dir> <temp dir> <file name> <source> <block size> <unit>
//
// Prints "start <downloaded>", then "commit <block> <block bytes>" per commit and
// finally "done <task result> <bytes committed in this run>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "p2sp/p2sp_config.h"
#include "p2sp/task_progress.h"
#include "platform/file.h"
#include "tests/p2sp/block_description.h"
#include "tests/p2sp/download_driver.h"

int main(int argc, char** argv) {
  if (argc != 7) return 64;
  ::setenv("TMPDIR", argv[2], 1);
  if (!CP2SPConfig::SetDownloadDir(argv[1])) return 65;
  std::string source;
  if (!platform::ReadWholeFile(argv[4], source)) return 66;
  const int64_t blockSize = std::atoll(argv[5]);
  const int64_t unit = std::atoll(argv[6]);

  CP2SPTaskProgress progress(argv[3]);
  if (progress.DownloadedSize() < 0 &&
      !progress.CreateFileBreakPoint(kttest::MakeBlockDescription(source, blockSize))) {
    return 67;
  }
  if (!progress.PrepareQueues()) return 68;
  std::printf("start %lld\n", static_cast<long long>(progress.DownloadedSize()));
  std::fflush(stdout);
  long long committed = 0;
  kttest::FeedAll(progress, source, unit, [&](const BlockRecord& block, int64_t length) {
    committed += length;
    std::printf("commit %d %lld\n", block.blockId.Value(), static_cast<long long>(block.downloadedSize));
    std::fflush(stdout);
  });
  std::printf("done %d %lld\n", progress.TaskResult(), committed);
  std::fflush(stdout);
  CP2SPTaskProgress::FreeAllBusyFiles();
  return 0;
}
