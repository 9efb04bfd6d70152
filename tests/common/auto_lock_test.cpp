/*
 * Exercises the named locks: CAutoLock's full names, exclusion between processes and threads,
 * timeouts, and release when the holder ends or dies. It also covers CAutoSetSignal, which sets an
 * event or releases a mutex at scope end, and the reentrant CSLock. Cross-process cases start
 * helper children that take or try a lock and report the outcome on a line of output. Each fixture
 * test points XDG_RUNTIME_DIR at its own fresh directory.
 */
#include "common/auto_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::WaitResult;

class AutoLockTest : public ::testing::Test {
 protected:
  kttest::TempDir dir_;
  kttest::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path().c_str()};
  std::string pid_ = std::to_string(platform::CurrentProcessId());
};

// A name gets the "AUTOLOCK_" prefix, an empty name becomes DEFAULT_EVENT, and a private lock adds
// "_" and the process id; for example, "X" private in process 4242 is "AUTOLOCK_X_4242".
TEST_F(AutoLockTest, FullNames) {
  struct Case {
    const char* name;
    bool global;
    std::string expected;
  } cases[] = {
      {"X", false, "AUTOLOCK_X_" + pid_},
      {"X", true, "AUTOLOCK_X"},
      {"", false, "AUTOLOCK_DEFAULT_EVENT_" + pid_},
      {"", true, "AUTOLOCK_DEFAULT_EVENT"},
  };
  for (const Case& c : cases) {
    // The arguments are name, wait in milliseconds, and global; kSignaled means the wait ended
    // with the lock taken.
    CAutoLock lock(c.name, 1000, c.global);
    EXPECT_EQ(lock.FullName(), c.expected);
    EXPECT_EQ(lock.WaitResult(), WaitResult::kSignaled);
  }
}

TEST_F(AutoLockTest, PrivateLocksOfTwoProcessesDoNotExcludeEachOtherGlobalOnesDo) {
  CAutoLock privateLock("X", platform::kInfinite, false);
  CAutoLock globalLock("G", platform::kInfinite, true);
  kttest::ChildProcess a, b;
  // The child's private "X" carries its own process id, so it does not clash with this process's
  // "X" and is taken at once; the global "G" is the same object in both and times out after 200
  // ms.
  ASSERT_TRUE(a.StartHelper({"trylock", "X", "0", "200"}));
  EXPECT_EQ(a.ReadLine(), "signaled");
  ASSERT_TRUE(b.StartHelper({"trylock", "G", "1", "200"}));
  EXPECT_EQ(b.ReadLine(), "timeout");
}

TEST_F(AutoLockTest, ChildHoldingASharedLockBlocksUntilItReleases) {
  kttest::ChildProcess child;
  ASSERT_TRUE(child.StartHelper({"lock", "ACCESS_SHARED_COOKIES", "1"}));
  ASSERT_EQ(child.ReadLine(), "locked signaled");

  std::atomic<bool> acquired{false};
  // The waiter blocks with no timeout while the child holds the global lock; 200 ms later it must
  // still be waiting.
  auto waiter = std::async(std::launch::async, [&] {
    CAutoLock lock("ACCESS_SHARED_COOKIES", platform::kInfinite, true);
    acquired = lock.Acquired();
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(acquired.load());
  child.WriteLine("release");
  waiter.get();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(AutoLockTest, ChildDyingWithASharedLockFreesIt) {
  kttest::ChildProcess child;
  ASSERT_TRUE(child.StartHelper({"lock", "MAKE_MACHINE_CODE", "1"}));
  ASSERT_EQ(child.ReadLine(), "locked signaled");
  {
    // Before the kill, a 50 ms attempt times out; the scope ends it so only the final lock is
    // waiting when the child dies.
    CAutoLock blocked("MAKE_MACHINE_CODE", 50, true);
    EXPECT_EQ(blocked.WaitResult(), WaitResult::kTimeout);
  }
  child.Kill();
  child.Wait();
  // The long wait leaves room for the dead holder's lock to be freed.
  CAutoLock lock("MAKE_MACHINE_CODE", 20000, true);
  EXPECT_EQ(lock.WaitResult(), WaitResult::kSignaled);
}

TEST_F(AutoLockTest, NotReentrantAndATimedOutWaitDoesNotOpenTheLockUnderItsHolder) {
  CAutoLock holder("BLOCK_QUEUE", platform::kInfinite, false);
  {
    // A second CAutoLock on the same thread does not pass the holder's lock: it waits its 20 ms
    // and times out.
    CAutoLock again("BLOCK_QUEUE", 20, false);  // same thread: waits, times out
    EXPECT_EQ(again.WaitResult(), WaitResult::kTimeout);
  }
  // The timed-out lock released nothing, so the holder still excludes others.
  std::thread other([] {
    CAutoLock third("BLOCK_QUEUE", 20, false);
    EXPECT_EQ(third.WaitResult(), WaitResult::kTimeout);
  });
  other.join();
}

// Four threads each take the default lock 200 times; maxInside records the most threads ever
// inside at once, which must stay at one.
TEST_F(AutoLockTest, ReleaseLetsTheNextThreadIn) {
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CAutoLock lock("PEER_ACCESS");
        int now = ++inside;
        if (now > maxInside) maxInside = now;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(AutoSetSignalTest, SetsTheEventOrReleasesTheMutexAtScopeEnd) {
  platform::Event event(true, false);
  {
    CAutoSetSignal signal(event);
    EXPECT_EQ(signal.GetKind(), CAutoSetSignal::kEvent);
    // The event stays unset while the CAutoSetSignal lives and is set only when it is destroyed.
    EXPECT_FALSE(event.IsSet());
  }
  EXPECT_TRUE(event.IsSet());

  kttest::TempDir dir;
  kttest::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().c_str());
  platform::NamedMutex mutex;
  bool exists = false;
  ASSERT_TRUE(mutex.Create("m", &exists));
  {
    CAutoSetSignal signal(mutex);
    EXPECT_EQ(signal.GetKind(), CAutoSetSignal::kMutex);
  }
  platform::NamedMutex other;
  // Creating the same name again succeeds after the scoped release.
  EXPECT_TRUE(other.Create("m", &exists));
}

TEST(SLockTest, ReentrantForItsOwnerExclusiveForOthers) {
  CSLock lock;
  CSAutoLock outer(&lock);
  {
    CSAutoLock inner(&lock);  // the owner may take it again
  }
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CSAutoLock hold(&lock);
    entered = true;
  });
  // Gives the other thread time to try the lock; it must still be outside while outer holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered.load());
  // Ending outer's hold early lets the waiting thread in while the test is still running.
  outer.~CSAutoLock();
  other.join();
  EXPECT_TRUE(entered.load());
  new (&outer) CSAutoLock(&lock);  // keep the scope's destructor balanced
}

}  // namespace
