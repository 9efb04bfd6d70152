// The other process in cross-process tests. Each role reports on stdout, line by
// line, and holds what it took until a line (or the end) arrives on stdin.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/auto_lock.h"
#include "common/file_mapping.h"
#include "common/log4c.h"
#include "platform/event.h"
#include "platform/named_mutex.h"

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the parent waits for it
}

void WaitForParent() {
  std::string line;
  // Returns on any line or at end of input; the parent releases a role by writing a line or by
  // CloseStdin.
  std::getline(std::cin, line);
}

// The parent compares these words; any result other than signaled or timeout prints "failed".
const char* WaitName(platform::WaitResult r) {
  switch (r) {
    case platform::WaitResult::kSignaled:
      return "signaled";
    case platform::WaitResult::kTimeout:
      return "timeout";
    default:
      return "failed";
  }
}

int Usage() {
  std::fprintf(stderr,
               "roles: lock NAME GLOBAL | trylock NAME GLOBAL TIMEOUT_MS |\n"
               "       map NAME SIZE [TEXT] | log PATH COUNT TAG | mutex NAME |\n"
               "       event-wait NAME TIMEOUT_MS | event-set NAME\n");
  // Exit code 2 tells a usage error apart from a role that fails, which exits 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string role = argv[1];
  std::string name = argv[2];

  if (role == "lock" && argc == 4) {
    // Waits without limit; a nonzero GLOBAL passes true. The lock is released only when main
    // returns, after the parent's line arrives.
    CAutoLock lock(name, platform::kInfinite, std::atoi(argv[3]) != 0);
    Say(std::string("locked ") + WaitName(lock.WaitResult()));
    WaitForParent();
    return 0;
  }
  if (role == "trylock" && argc == 5) {
    // TIMEOUT_MS is argv[4] and GLOBAL argv[3]; the result is reported and the lock released at
    // once.
    CAutoLock lock(name, static_cast<uint32_t>(std::atoi(argv[4])), std::atoi(argv[3]) != 0);
    Say(WaitName(lock.WaitResult()));
    return 0;
  }
  if (role == "map" && (argc == 4 || argc == 5)) {
    CFileMapping mapping;
    bool createdByOther = false;
    size_t size = static_cast<size_t>(std::atoi(argv[3]));
    if (!mapping.Init(name, size, createdByOther)) {
      Say("init-failed");
      return 1;
    }
    // The text goes in with its terminating zero, so the read below stops right after it.
    if (argc == 5) mapping.Write(argv[4], std::strlen(argv[4]) + 1);
    std::string content(size, '\0');
    mapping.Read(content.data(), size);
    // Cuts at the first zero byte; a new mapping with nothing written gives an empty content.
    content.resize(std::strlen(content.c_str()));
    Say(std::string("created_by_other=") + (createdByOther ? "1" : "0") + " content=" + content);
    WaitForParent();
    return 0;
  }
  if (role == "log" && argc == 5) {
    CLog4C log(name);
    int count = std::atoi(argv[3]);
    std::string tag = argv[4];
    for (int i = 0; i < count; ++i) {
      // Each entry is tag, index and 200 'x's, e.g. tag A count 2 writes "A 0 xxx…" and "A 1
      // xxx…", so entries from several processes can be told apart and counted.
      log.Write(tag + " " + std::to_string(i) + " " + std::string(200, 'x'), 3);
    }
    Say("done");
    return 0;
  }
  if (role == "mutex") {
    platform::NamedMutex mutex;
    bool exists = false;
    bool held = mutex.Create(name, &exists);
    // "exists" only when Create failed and reported that the mutex already exists.
    Say(held ? "held" : (exists ? "exists" : "failed"));
    WaitForParent();
    return 0;
  }
  if (role == "event-wait" && argc == 4) {
    platform::NamedEvent event;
    if (!event.Open(name, false, false)) return 1;
    // Printed only after Open succeeds, so the parent can set the event once it reads this; an
    // Open failure exits 1 with no output.
    Say("waiting");
    Say(WaitName(event.Wait(static_cast<uint32_t>(std::atoi(argv[3])))));
    return 0;
  }
  if (role == "event-set") {
    platform::NamedEvent event;
    bool existed = false;
    if (!event.Open(name, true, false, &existed)) return 1;
    event.Set();
    Say(existed ? "set existing" : "set new");
    WaitForParent();
    return 0;
  }
  return Usage();
}
