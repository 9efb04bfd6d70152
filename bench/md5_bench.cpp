// Times MD5OfFile against the system's md5sum on the same 1 GiB file, with the file
// in the page cache, so the figure compares hashing and reading, not the disk.
//
// Usage: md5_bench [folder]   (default $TMPDIR, else /tmp)
// The test file is kept and reused by later runs while it has the right size.
// Exit code 0 when both tools agree on the digest, 1 otherwise.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/md5.h"
#include "platform/file.h"

extern char** environ;

namespace {

constexpr uint64_t kFileSize = 1ull << 30;
constexpr int kRounds = 3;

bool WriteTestFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::vector<uint64_t> chunk(4 << 20 >> 3);  // 4 MiB
  uint64_t state = 0x2545f4914f6cdd1dull;
  bool ok = true;
  for (uint64_t written = 0; ok && written < kFileSize; written += chunk.size() * 8) {
    for (uint64_t& word : chunk) {  // xorshift64*
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      word = state * 0x2545f4914f6cdd1dull;
    }
    ok = std::fwrite(chunk.data(), 8, chunk.size(), file) == chunk.size();
  }
  return std::fclose(file) == 0 && ok;
}

// Reads the whole file once so both contenders find it in the page cache.
void WarmCache(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return;
  std::vector<char> buffer(1 << 20);
  while (std::fread(buffer.data(), 1, buffer.size(), file) > 0) {
  }
  std::fclose(file);
}

// Runs "md5sum <path>" and returns the digest it prints; empty on failure.
std::string SystemMd5sum(const std::string& path) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::string program = "md5sum";
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "md5sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char buffer[256];
  ssize_t got = 0;
  while (spawned == 0 && (got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  return output.substr(0, output.find(' '));
}

template <class F>
double Seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (folder.back() != '/') folder += '/';
  const std::string path = folder + "kt_md5_bench_1GiB.bin";

  if (platform::FileSize(path).value_or(0) != kFileSize) {
    std::printf("Writing %s ...\n", path.c_str());
    if (!WriteTestFile(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  WarmCache(path);

  double ours = 1e9;
  double theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    std::string ourDigest, theirDigest;
    ours = std::min(ours, Seconds([&] { ourDigest = MD5OfFile(path); }));
    theirs = std::min(theirs, Seconds([&] { theirDigest = SystemMd5sum(path); }));
    if (ourDigest.empty() || ourDigest != theirDigest) {
      std::fprintf(stderr, "digests differ: MD5OfFile '%s', md5sum '%s'\n", ourDigest.c_str(),
                   theirDigest.c_str());
      return 1;
    }
  }
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  std::printf("file      %s (1 GiB, page cache warm)\n", path.c_str());
  std::printf("MD5OfFile %.3f s  %.0f MiB/s  (best of %d)\n", ours, mib / ours, kRounds);
  std::printf("md5sum    %.3f s  %.0f MiB/s  (best of %d)\n", theirs, mib / theirs, kRounds);
  std::printf("ratio     %.3f  (MD5OfFile / md5sum; goal <= 1.0)\n", ours / theirs);
  return 0;
}
