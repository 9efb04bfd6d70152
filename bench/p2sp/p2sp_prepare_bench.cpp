// Preparing a large block table: a description of BLOCKS small blocks (100,000 by
// default) is written as a breakpoint file and its block lists are prepared, as a
// task start does. Prints "blocks <n> create_ms <ms> prepare_ms <ms>".
//
//   p2sp_prepare_bench <work dir> [blocks]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/md5.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/task_progress.h"
#include "platform/clock.h"
#include "platform/file.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [BLOCKS]\n", argv[0]);
    return 64;
  }
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 100000;
  const long long blockSize = 4096;
  ::setenv("TMPDIR", argv[1], 1);
  if (!CP2SPConfig::SetDownloadDir(std::string(argv[1]) + "/dl")) return 65;

  // The digests need not match any bytes: nothing is downloaded.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<KTFileBlockInfo FileMD5=\"" + MD5OfText("file") + "\" BlockSize=\"" +
          std::to_string(blockSize) + "\" FileSize=\"" + std::to_string(blockSize * blocks) +
          "\">\n";
  for (int id = 1; id <= blocks; ++id) {
    text += "<BlockItem><BlockId>" + std::to_string(id) + "</BlockId><BlockMD5>" +
            MD5OfText(std::to_string(id)) + "</BlockMD5></BlockItem>\n";
  }
  text += "</KTFileBlockInfo>\n";

  CP2SPTaskProgress progress("prepare.bin");
  const uint64_t start = platform::TickCount64();
  if (!progress.CreateFileBreakPoint(text)) return 66;
  const uint64_t created = platform::TickCount64();
  if (!progress.PrepareQueues()) return 67;
  const uint64_t prepared = platform::TickCount64();
  std::printf("blocks %d create_ms %llu prepare_ms %llu\n", blocks,
              static_cast<unsigned long long>(created - start),
              static_cast<unsigned long long>(prepared - created));
  progress.DeleteTaskFiles();
  CP2SPTaskProgress::FreeAllBusyFiles();
  return 0;
}
