/*
 * Tests in-process and named events. An unnamed event takes a manual-reset flag and an initial
 * state; a named event is opened by name, is shared by its openers, including a helper child
 * process, and disappears once its last holder closes it. The named tests point XDG_RUNTIME_DIR at
 * a fresh temporary folder for each test.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::WaitResult;

TEST(EventTest, ManualResetStaysSignalledAutoResetLetsOneThrough) {
  // The arguments are manual reset, then initial state.
  platform::Event manual(true, false);
  EXPECT_EQ(manual.Wait(10), WaitResult::kTimeout);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());

  platform::Event autoReset(false, true);
  EXPECT_TRUE(autoReset.IsSet());
  EXPECT_EQ(autoReset.Wait(0), WaitResult::kSignaled);
  // The zero-timeout wait consumed the auto-reset signal, so the next wait times out.
  EXPECT_EQ(autoReset.Wait(10), WaitResult::kTimeout);
}

TEST(EventTest, SetWakesAWaitingThread) {
  platform::Event event(false, false);
  std::thread waiter([&] { EXPECT_EQ(event.Wait(platform::kInfinite), WaitResult::kSignaled); });
  event.Set();
  waiter.join();
  // Whether Set lands before or after the wait starts, the waiter consumes the signal of this
  // auto-reset event.
  EXPECT_FALSE(event.IsSet());
}

class NamedEventTest : public ::testing::Test {
 protected:
  kttest::TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order, so the folder exists
  // before its path is exported.
  kttest::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path().c_str()};
};

TEST_F(NamedEventTest, CreatorSetsInitialStateLaterOpenersSeeTheSameObject) {
  platform::NamedEvent first;
  bool existed = true;
  // The arguments are name, manual reset, initial state and an optional out flag telling whether
  // the object already existed.
  ASSERT_TRUE(first.Open("FinishFile-abc", true, true, &existed));
  EXPECT_FALSE(existed);
  EXPECT_TRUE(first.IsSet());

  platform::NamedEvent second;
  // The initial state of a later opener does not change the existing object.
  ASSERT_TRUE(second.Open("FinishFile-abc", true, false, &existed));
  EXPECT_TRUE(existed);
  EXPECT_TRUE(second.IsSet());
  second.Reset();
  EXPECT_FALSE(first.IsSet());
}

TEST_F(NamedEventTest, ObjectGoesAwayWithItsLastUser) {
  {
    platform::NamedEvent event;
    ASSERT_TRUE(event.Open("short-lived", true, true));
  }
  platform::NamedEvent again;
  bool existed = true;
  ASSERT_TRUE(again.Open("short-lived", true, false, &existed));
  EXPECT_FALSE(existed);
  EXPECT_FALSE(again.IsSet());
}

TEST_F(NamedEventTest, SetInAnotherProcessWakesAWaiterHere) {
  platform::NamedEvent event;
  ASSERT_TRUE(event.Open("cross", false, false));
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // The 20-second limit keeps a broken helper from hanging the test.
    woke = event.Wait(20000) == WaitResult::kSignaled;
  });
  kttest::ChildProcess child;
  ASSERT_TRUE(child.StartHelper({"event-set", "cross"}));
  // The helper reports that it opened an existing object, so it set the event this process holds.
  EXPECT_EQ(child.ReadLine(), "set existing");
  waiter.join();
  EXPECT_TRUE(woke.load());
  // Auto-reset: the wake consumed the signal.
  EXPECT_FALSE(event.IsSet());
}

TEST_F(NamedEventTest, WaitInAnotherProcessTimesOutWhenNobodySets) {
  platform::NamedEvent event;
  ASSERT_TRUE(event.Open("quiet", false, false));
  kttest::ChildProcess child;
  ASSERT_TRUE(child.StartHelper({"event-wait", "quiet", "50"}));
  EXPECT_EQ(child.ReadLine(), "waiting");
  // The child reports that it is waiting, then that its 50 ms wait timed out.
  EXPECT_EQ(child.ReadLine(), "timeout");
}

}  // namespace
