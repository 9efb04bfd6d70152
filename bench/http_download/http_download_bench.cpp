// Times the updater's HTTP transfer against curl on the same file from the same
// server, in the same run: CHttpSockDownloader (which writes every 1024-byte piece
// through to the download file) against "curl -o file", and CHttpSessionOnHttpSock
// read in 51200-byte units (the P2SP engine's unit) against "curl -o /dev/null".
//
// Usage: http_download_bench <url> <size> <md5> <folder>
// The run script (bench/http_download/run) serves a 256 MiB file with nginx on
// loopback and passes its URL. Exit code 0 when every download had the right digest.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/tls_channel.h"
#include "http/http_session_on_http_sock.h"
#include "http/http_sock_downloader.h"
#include "platform/file.h"

extern char** environ;

namespace {

constexpr int kRounds = 3;
constexpr int kUnit = 51200;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs curl quietly, writing the body to `output`; the time it took, or -1.
double TimeCurl(const std::string& url, const std::string& output) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", output, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = SecondsSince(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double TimeDownloader(const std::string& url, uint32_t size, const std::string& path) {
  platform::RemoveFile(path);
  DownloadTask task;
  task.urls = {url};
  task.totalSize = size;
  task.downloadPath = path;
  task.destinationPath = path;
  task.name = "bench";
  auto start = Clock::now();
  CHttpSockDownloader downloader(&task);
  downloader.SetRangeHeaderEnabled(true);
  int result = downloader.Download();
  double seconds = SecondsSince(start);
  return result == CHttpSockDownloader::kComplete ? seconds : -1;
}

// Reads the whole file through a socket session; the digest goes to `md5`.
double TimeSession(const std::string& url, uint64_t size, std::string& md5, bool digest) {
  std::vector<char> buffer(kUnit);
  CMD5 hash;
  uint64_t total = 0;
  auto start = Clock::now();
  CHttpSessionOnHttpSock session(url);
  session.SetRangeHeaderEnabled(true);
  for (;;) {
    int n = session.Read("bench", buffer.data(), kUnit, 0, kUnit, true).count;
    if (n <= 0) break;
    if (digest) hash.Update(buffer.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    if (total == size) break;
  }
  double seconds = SecondsSince(start);
  if (digest) md5 = hash.HexDigest();
  return total == size ? seconds : -1;
}

double Best(std::vector<double> times) {
  if (std::any_of(times.begin(), times.end(), [](double t) { return t < 0; })) return -1;
  return *std::min_element(times.begin(), times.end());
}

void Report(const char* name, double seconds, uint64_t size, double reference) {
  double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  if (seconds < 0) {
    std::printf("%-44s failed\n", name);
    return;
  }
  std::printf("%-44s %7.3f s  %8.1f MiB/s", name, seconds, mib / seconds);
  if (reference > 0) std::printf("  %5.2f x curl", seconds / reference);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <url> <size> <md5> <folder>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const uint64_t size = std::strtoull(argv[2], nullptr, 10);
  const std::string expected = argv[3];
  const std::string folder = std::string(argv[4]) + "/";
  // An https URL is verified against the CA that curl is given too.
  if (const char* caFile = std::getenv("CURL_CA_BUNDLE")) SetTlsCaFile(caFile);

  std::vector<double> curlFile, downloader, curlNull, session;
  for (int round = 0; round < kRounds; ++round) {
    curlFile.push_back(TimeCurl(url, folder + "curl.bin"));
    downloader.push_back(
        TimeDownloader(url, static_cast<uint32_t>(size), folder + "downloader.bin"));
    curlNull.push_back(TimeCurl(url, "/dev/null"));
    std::string ignored;
    session.push_back(TimeSession(url, size, ignored, false));
  }
  bool ok = true;
  for (const char* name : {"curl.bin", "downloader.bin"}) {
    std::string md5 = MD5OfFile(folder + name);
    if (md5 != expected) {
      std::printf("%s has digest %s, expected %s\n", name, md5.c_str(), expected.c_str());
      ok = false;
    }
    platform::RemoveFile(folder + name);
  }
  std::string sessionMd5;
  if (TimeSession(url, size, sessionMd5, true) < 0 || sessionMd5 != expected) {
    std::printf("session read has digest %s, expected %s\n", sessionMd5.c_str(), expected.c_str());
    ok = false;
  }

  std::printf("%.0f MiB from %s, best of %d rounds\n", static_cast<double>(size) / 1048576.0,
              url.c_str(), kRounds);
  double curlFileBest = Best(curlFile);
  double curlNullBest = Best(curlNull);
  Report("curl -o file", curlFileBest, size, 0);
  Report("CHttpSockDownloader (receives into 64 KiB writes)", Best(downloader), size, curlFileBest);
  Report("curl -o /dev/null", curlNullBest, size, 0);
  Report("CHttpSessionOnHttpSock (51200-byte reads)", Best(session), size, curlNullBest);
  return ok ? 0 : 1;
}
