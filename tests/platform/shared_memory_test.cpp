/*
 * Tests platform::SharedMemory against real POSIX shared memory objects: how names are built, the
 * permissions of a created object, the createdByOther flag, lifetime across processes and refusal
 * of a zero size. The fixture points XDG_RUNTIME_DIR at a temporary directory for each test.
 * Cross-process cases start a helper child with a "map" command that opens the same name and size.
 * The child prints one line, "created_by_other=N content=...", which the assertions compare
 * exactly.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::SharedMemory;

class SharedMemoryTest : public ::testing::Test {
 protected:
  kttest::TempDir dir_;
  // Members are built in declaration order, so dir_ must stay above this line because its path is
  // read here.
  kttest::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path().c_str()};
  // Unique per test run, so leftovers of another run cannot interfere.
  std::string name_ = "shm-test-" + std::to_string(::getpid());
};

TEST_F(SharedMemoryTest, OwnNamesCarryTheUserAndAreCreatedPrivate) {
  // kOwn adds a leading slash, a fixed prefix and the effective uid before the name, so two users'
  // objects with the same name stay apart.
  std::string object = SharedMemory::ObjectName("FM_SESSION_HANDLE_RESULT_7", SharedMemory::NameKind::kOwn);
  EXPECT_EQ(object, "/kaltosoft-" + std::to_string(::geteuid()) + "-FM_SESSION_HANDLE_RESULT_7");
  // kAsGiven only adds a missing leading slash; a name that already has one is kept as it is.
  EXPECT_EQ(SharedMemory::ObjectName("HostMap", SharedMemory::NameKind::kAsGiven), "/HostMap");
  EXPECT_EQ(SharedMemory::ObjectName("/HostMap", SharedMemory::NameKind::kAsGiven), "/HostMap");

  SharedMemory memory;
  ASSERT_TRUE(memory.Open(name_, 40, SharedMemory::NameKind::kOwn, nullptr));
  struct stat st{};
  // On Linux, POSIX shared memory objects show up under /dev/shm, so stat on that path reads the
  // mode that creation set.
  ASSERT_EQ(::stat(("/dev/shm" + SharedMemory::ObjectName(name_, SharedMemory::NameKind::kOwn)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SharedMemoryTest, OtherProcessReadsWhatThisOneWroteAndIsToldItExisted) {
  SharedMemory memory;
  // Preset to the opposite of the expected value, so the test fails unless Open overwrites it.
  bool createdByOther = true;
  ASSERT_TRUE(memory.Open(name_, 64, SharedMemory::NameKind::kOwn, &createdByOther));
  EXPECT_FALSE(createdByOther);
  std::strcpy(static_cast<char*>(memory.Data()), "from parent");

  kttest::ChildProcess child;
  // The child opens the same object and must see it as already existing, with this process's text
  // in it.
  ASSERT_TRUE(child.StartHelper({"map", name_, "64"}));
  EXPECT_EQ(child.ReadLine(), "created_by_other=1 content=from parent");
}

TEST_F(SharedMemoryTest, ObjectLivesWhileAnyUserHasItAndGoesWithTheLast) {
  kttest::ChildProcess child;
  // With a fourth argument the helper writes that text into a new object, then holds it until its
  // stdin is closed.
  ASSERT_TRUE(child.StartHelper({"map", name_, "32", "kept by child"}));
  ASSERT_EQ(child.ReadLine(), "created_by_other=0 content=kept by child");
  {
    SharedMemory memory;
    bool createdByOther = false;
    ASSERT_TRUE(memory.Open(name_, 32, SharedMemory::NameKind::kOwn, &createdByOther));
    EXPECT_TRUE(createdByOther);
    EXPECT_STREQ(static_cast<char*>(memory.Data()), "kept by child");
  }
  child.CloseStdin();
  ASSERT_EQ(child.Wait(), 0);

  SharedMemory fresh;
  bool createdByOther = true;
  // Both users are gone, so Open must create a new object: createdByOther is false and the first
  // byte is zero.
  ASSERT_TRUE(fresh.Open(name_, 32, SharedMemory::NameKind::kOwn, &createdByOther));
  EXPECT_FALSE(createdByOther);
  EXPECT_EQ(static_cast<char*>(fresh.Data())[0], '\0');
}

TEST_F(SharedMemoryTest, ObjectLeftByACrashedUserDoesNotPassForALiveOne) {
  kttest::ChildProcess child;
  ASSERT_TRUE(child.StartHelper({"map", name_, "32", "stale"}));
  ASSERT_EQ(child.ReadLine(), "created_by_other=0 content=stale");
  // A killed child never reaches its own cleanup, so the object it created may still exist by
  // name.
  child.Kill();
  child.Wait();

  SharedMemory memory;
  bool createdByOther = true;
  ASSERT_TRUE(memory.Open(name_, 32, SharedMemory::NameKind::kOwn, &createdByOther));
  // The leftover must not count as a live object made by someone else; Open must hand out a new,
  // zeroed one.
  EXPECT_FALSE(createdByOther);
  EXPECT_EQ(static_cast<char*>(memory.Data())[0], '\0');
}

TEST_F(SharedMemoryTest, HostGivenNameIsOpenedExactlyAndLeftToTheHost) {
  std::string hostName = "/host-records-" + std::to_string(::getpid());
  // The host side is played by raw shm_open, outside SharedMemory; O_EXCL makes this fail if the
  // name already exists.
  int fd = ::shm_open(hostName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 849), 0);
  ASSERT_EQ(::pwrite(fd, "\x01record", 7, 0), 7);
  ::close(fd);
  {
    SharedMemory memory;
    bool createdByOther = false;
    // substr(1) drops the slash, so kAsGiven must put it back to reach the host's object.
    ASSERT_TRUE(memory.Open(hostName.substr(1), 849, SharedMemory::NameKind::kAsGiven, &createdByOther));
    EXPECT_TRUE(createdByOther);
    EXPECT_EQ(std::memcmp(memory.Data(), "\x01record", 7), 0);
  }
  // Still there after we closed it: the host owns it.
  fd = ::shm_open(hostName.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::shm_unlink(hostName.c_str());
}

TEST_F(SharedMemoryTest, ZeroSizeIsRefused) {
  SharedMemory memory;
  EXPECT_FALSE(memory.Open(name_, 0, SharedMemory::NameKind::kOwn, nullptr));
  // FailedStep names the stage at which Open gave up; a zero size stops at kCreate.
  EXPECT_EQ(memory.FailedStep(), SharedMemory::Step::kCreate);
}

}  // namespace
