/*
 * Exercises the platform locks through their observable behavior: NamedLock in process and system
 * scope, and NamedMutex across processes. Each test runs with XDG_RUNTIME_DIR pointed at a fresh
 * temporary folder. The tests check five things. One waiter holds the lock at a time, and the lock
 * is not re-entrant. A thread other than the one that acquired it may release it. A release wakes
 * a blocked waiter. The system lock fails rather than running unlocked when no runtime folder can
 * be had. A NamedMutex held by a child is freed when the child dies.
 */
#include "platform/named_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::NamedLock;
using platform::WaitResult;

class NamedLockTest : public ::testing::Test {
 protected:
  kttest::TempDir dir_;
  // This member is declared after dir_, so the folder exists before the environment variable is
  // pointed at it; members are built in declaration order.
  kttest::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path().c_str()};
};

TEST_F(NamedLockTest, OneHolderAtATimeAndAnyThreadMayRelease) {
  for (auto scope : {NamedLock::Scope::kProcess, NamedLock::Scope::kSystem}) {
    // Both scopes reuse the name "X", which works because each pass releases the lock before the
    // next one starts.
    NamedLock lock("X", scope);
    ASSERT_EQ(lock.Wait(platform::kInfinite), WaitResult::kSignaled);
    // Not re-entrant: the same thread waits again and times out.
    EXPECT_EQ(lock.Wait(30), WaitResult::kTimeout);
    std::thread other([&] { lock.Release(); });
    other.join();
    EXPECT_EQ(lock.Wait(1000), WaitResult::kSignaled);
    lock.Release();
  }
}

TEST_F(NamedLockTest, ReleaseWakesABlockedThread) {
  NamedLock lock("Y", NamedLock::Scope::kSystem);
  ASSERT_EQ(lock.Wait(platform::kInfinite), WaitResult::kSignaled);
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    EXPECT_EQ(lock.Wait(platform::kInfinite), WaitResult::kSignaled);
    entered = true;
    lock.Release();
  });
  // The sleep gives the waiter time to block. entered must still be false because the main thread
  // holds the lock.
  platform::SleepMs(50);
  EXPECT_FALSE(entered.load());
  lock.Release();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

TEST_F(NamedLockTest, SystemLockFailsWithoutAPrivateRuntimeFolder) {
  // A runtime folder that cannot be created is refused rather than used unlocked.
  kttest::ScopedEnv badRuntime("XDG_RUNTIME_DIR", "/proc/not-a-place");
  kttest::ScopedEnv noTmp("TMPDIR", nullptr);
  NamedLock lock("Z", NamedLock::Scope::kSystem);
  EXPECT_EQ(lock.Wait(100), WaitResult::kFailed);
}

TEST_F(NamedLockTest, NamedMutexIsExclusiveAcrossProcessesAndFreedWhenTheHolderDies) {
  kttest::ChildProcess child;
  // Reading the child's "held" line first means the child already owns the mutex when this process
  // tries to create it.
  ASSERT_TRUE(child.StartHelper({"mutex", "folder-update"}));
  ASSERT_EQ(child.ReadLine(), "held");

  platform::NamedMutex mine;
  bool exists = false;
  EXPECT_FALSE(mine.Create("folder-update", &exists));
  EXPECT_TRUE(exists);

  // The child is killed rather than asked to close, so the test checks that death alone frees the
  // mutex.
  child.Kill();
  child.Wait();
  EXPECT_TRUE(mine.Create("folder-update", &exists));
  EXPECT_FALSE(exists);

  // A second holder in the same process is refused too.
  platform::NamedMutex second;
  EXPECT_FALSE(second.Create("folder-update", &exists));
  EXPECT_TRUE(exists);
  mine.Close();
  EXPECT_TRUE(second.Create("folder-update", &exists));
}

}  // namespace
