/*
 * Checks CFileMapping, a named block of memory shared between processes: Init creates or opens it
 * and reports whether another process created it, and Read copies from the view. Each fixture test
 * points XDG_RUNTIME_DIR at its own fresh directory and adds this process's id to the block's
 * name.
 */
#include "common/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class FileMappingTest : public ::testing::Test {
 protected:
  kttest::TempDir dir_;
  kttest::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path().c_str()};
  std::string name_ = "FM_TEST_" + std::to_string(::getpid());
};

TEST_F(FileMappingTest, MappingCreatedByAnotherProcessIsReadAndReportedAsSuch) {
  kttest::ChildProcess child;
  // The helper maps 40 bytes under the name, writes the text and reports that it created the block
  // itself.
  ASSERT_TRUE(child.StartHelper({"map", name_, "40", "written by child"}));
  ASSERT_EQ(child.ReadLine(), "created_by_other=0 content=written by child");

  CFileMapping mapping;
  bool createdByOther = false;
  // Init with the same name and size opens the child's block and sets createdByOther.
  ASSERT_TRUE(mapping.Init(name_, 40, createdByOther));
  EXPECT_TRUE(createdByOther);
  char text[40] = {};
  ASSERT_TRUE(mapping.Read(text, sizeof(text)));
  EXPECT_STREQ(text, "written by child");
  // Let the child end on its own, so the last user removes the block.
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(FileMappingTest, ReadGuardsAgainstNoViewAndOverlongReads) {
  CFileMapping mapping;
  char buffer[64];
  kttest::LogCapture log;
  // Reading before Init fails and logs that no view exists.
  EXPECT_FALSE(mapping.Read(buffer, 10));
  EXPECT_TRUE(log.Contains("[ERROR]: File mapping has not been inited in CFileMapping::Read!"));
  // Starting from true shows that Init writes false when this process creates the block.
  bool createdByOther = true;
  ASSERT_TRUE(mapping.Init(name_, 20, createdByOther));
  EXPECT_FALSE(createdByOther);
  // A read one byte longer than the 20-byte block fails, while exactly its size succeeds.
  EXPECT_FALSE(mapping.Read(buffer, 21));
  EXPECT_TRUE(mapping.Read(buffer, 20));
}

TEST_F(FileMappingTest, InitFailureIsLogged) {
  CFileMapping mapping;
  bool createdByOther = false;
  kttest::LogCapture log;
  // A zero size makes Init fail and log the create error.
  EXPECT_FALSE(mapping.Init(name_, 0, createdByOther));
  EXPECT_TRUE(log.Contains("[ERROR]: CreateFileMapping() failed in CFileMapping::Init(),Error code: "))
      << log.Text();
}

}  // namespace
