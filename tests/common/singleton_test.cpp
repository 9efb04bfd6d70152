#include "common/singleton.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

std::atomic<int> constructed{0};

struct Counted {
  Counted() {
    ++constructed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race window
  }
};

TEST(SingletonTest, ThreadsAskingFirstAtOnceGetOneInstance) {
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &SingletonTemplate<Counted>::Instance(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Counted*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(constructed.load(), 1);
}

// Destructors record their order in a file named by this variable.
std::string orderFile;

void Record(const char* what) {
  FILE* f = std::fopen(orderFile.c_str(), "a");
  std::fputs(what, f);
  std::fclose(f);
}

struct Second {
  ~Second() { Record("second;"); }
};
struct First {
  First() { SingletonTemplate<Second>::Instance(); }  // created while First is built
  ~First() { Record("first;"); }
};

TEST(SingletonTest, RegistryDestroysEverySingletonAtExitNewestFirst) {
  kttest::TempDir dir;
  orderFile = dir.File("order");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SingletonTemplate<First>::Instance();
    std::exit(0);  // runs the registry's exit handler
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // First registers after its constructor finished, so Second is older and goes last.
  EXPECT_EQ(kttest::ReadFile(orderFile), "first;second;");
}

}  // namespace
