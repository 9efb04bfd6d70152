/*
 * Tests CLog4C, a file logger that prefixes each line with a millisecond timestamp and the writing
 * thread's id in hex. Write returns a positive result for a line it has written, 0 for lines
 * skipped because of their level or because they are empty, and negative codes such as
 * kCreateFailed or kAppendFailed. The cases cover summarising repeated lines, restarting a file
 * above kMaxFileSize, and cutting messages above kMaxMessageSize without splitting UTF-8. They
 * also cover moving once to a fallback folder and keeping lines whole under concurrent threads and
 * a child process.
 */
#include "common/log4c.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Splits at '\n' and drops the breaks. A last line without a break is still kept, and a trailing
// break adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Group 1 captures the thread id in lowercase hex without its 0x, and group 2 captures the
// message. The three millisecond digits follow the seconds after a colon.
const std::regex kLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} TID:0x([0-9a-f]+) (.*)$)");

class Log4CTest : public ::testing::Test {
 protected:
  kttest::TempDir dir_;
  std::string path_ = dir_.File("log4c.log");
  // Built after path_, which is built after dir_, following declaration order.
  CLog4C log_{path_};
};

TEST_F(Log4CTest, OnlyLevelsTwoAndThreeAreWrittenWithTheSameLayout) {
  struct Case {
    int level;
    int result;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(log_.Write("[INFO]: level " + std::to_string(c.level), c.level), c.result);
  }
  auto lines = Lines(kttest::ReadFile(path_));
  ASSERT_EQ(lines.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    // The hex id in the line must equal the id of the thread that called Write.
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), platform::CurrentThreadId());
    EXPECT_EQ(m[2], "[INFO]: level " + std::to_string(i + 2));
  }
}

// A source failing the same way in a loop writes its line a bounded number of times;
// the rest is counted, and one line says how many were left out. Other lines, and
// lines that differ only in a number, are written as always.
TEST_F(Log4CTest, RepeatedIdenticalLinesAreSummarised) {
  const std::string storm = "[ERROR]: md5 verify failed,roll back!";
  // Three windows' worth of writes. Every storm write reports kWritten, yet only the first
  // kRepeatsPerWindow reach the file and the rest are counted.
  const int repeats = CLog4C::kRepeatsPerWindow * 3;
  {
    CLog4C log(dir_.File("storm.log"));
    for (int i = 0; i < repeats; ++i) {
      EXPECT_EQ(log.Write(storm, 3), CLog4C::kWritten);
      // These lines differ only in their number, and each one is written.
      log.Write("[INFO]: block " + std::to_string(i), 3);
    }
  }  // the summary is owed when the logger goes
  const std::string text = kttest::ReadFile(dir_.File("storm.log"));
  size_t stormLines = 0;
  size_t blockLines = 0;
  for (const std::string& line : Lines(text)) {
    // A storm line counts only if it ends with the message and carries a TID prefix. The summary's
    // copy of the message sits on its own line without a prefix, so it is not counted.
    stormLines += line.size() >= storm.size() && line.compare(line.size() - storm.size(), storm.size(), storm) == 0 &&
                  line.find("TID:0x") != std::string::npos;
    blockLines += line.find("[INFO]: block ") != std::string::npos;
  }
  EXPECT_EQ(stormLines, static_cast<size_t>(CLog4C::kRepeatsPerWindow)) << text;
  EXPECT_EQ(blockLines, static_cast<size_t>(repeats));
  // With kRepeatsPerWindow = N, 3N writes leave 2N unwritten. The summary states that count and
  // puts the message on the next line.
  EXPECT_NE(text.find("[INFO]: The line below was repeated " +
                      std::to_string(repeats - CLog4C::kRepeatsPerWindow) + " more times within 60 s and not written:\n" +
                      storm + "\n"),
            std::string::npos)
      << text;
}

TEST_F(Log4CTest, EmptyMessageWritesNothing) {
  // An empty message returns 0 before the file is even created.
  EXPECT_EQ(log_.Write("", 3), 0);
  EXPECT_FALSE(platform::FileExists(path_));
}

TEST_F(Log4CTest, MessageIsNeverAFormatStringAndLineBreaksStay) {
  // The text goes out as it is: printf directives stay literal and the embedded newline is kept,
  // so one entry spans two lines of the file.
  ASSERT_EQ(log_.Write("100%d %s %n\nsecond", 3), 1);
  std::string text = kttest::ReadFile(path_);
  EXPECT_NE(text.find(" 100%d %s %n\nsecond\n"), std::string::npos) << text;
}

TEST_F(Log4CTest, FileStartsAfreshOnlyAboveTheLimit) {
  // At exactly kMaxFileSize the next line is appended. One byte more and the next write empties
  // the file first, leaving only the new line.
  for (unsigned long long size : {CLog4C::kMaxFileSize, CLog4C::kMaxFileSize + 1}) {
    kttest::WriteFile(path_, std::string(size, 'x'));
    ASSERT_EQ(log_.Write("[ERROR]: next", 3), 1);
    std::string text = kttest::ReadFile(path_);
    if (size == CLog4C::kMaxFileSize) {
      EXPECT_GT(text.size(), size) << "a file of exactly the limit is appended to";
      EXPECT_EQ(text.substr(0, 10), "xxxxxxxxxx");
    } else {
      auto lines = Lines(text);
      ASSERT_EQ(lines.size(), 1u) << "a file above the limit starts afresh";
      EXPECT_TRUE(std::regex_match(lines[0], kLine));
    }
  }
}

// One enormous message (a server's text, say) must cost neither the memory nor the
// file's whole size limit: the line keeps the start of it, never splits a character,
// and says how long the message was.
TEST_F(Log4CTest, AnOverlongMessageIsCutAndMarked) {
  const size_t limit = CLog4C::kMaxMessageSize;
  struct Case {
    const char* label;
    std::string message;
    std::string kept;  // empty: the message whole
  };
  const std::string wide = "会";  // three bytes in UTF-8
  std::string wideRun;
  while (wideRun.size() + wide.size() <= limit) wideRun += wide;
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(limit, 'a'), ""},
      {"one byte over", std::string(limit + 1, 'b'), std::string(limit, 'b')},
      {"far over", std::string(3 * limit, 'c'), std::string(limit, 'c')},
      {"a character across the limit", wideRun + wide + wide, wideRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(path_.c_str());
    ASSERT_EQ(log_.Write(c.message, 3), 1);
    auto lines = Lines(kttest::ReadFile(path_));
    ASSERT_EQ(lines.size(), 1u);
    // The pattern only sees the line's start: matching 64 KiB would exhaust the stack.
    const size_t messageAt = lines[0].find(' ', lines[0].find(" TID:0x") + 1) + 1;
    ASSERT_TRUE(std::regex_match(lines[0].substr(0, messageAt) + "x", kLine)) << lines[0].substr(0, 80);
    const std::string expected =
        c.kept.empty() ? c.message : c.kept + "... [cut, " + std::to_string(c.message.size()) + " bytes in all]";
    EXPECT_EQ(lines[0].substr(messageAt), expected);
  }
}

// The format-and-log shorthands never hold more than a line's worth of the text.
TEST(Log4CInstanceTest, FormattedOverlongMessageIsCutAndMarked) {
  kttest::LogCapture capture;
  const std::string prefix = "[SOAP-ENV:SERVER]: ";
  const std::string huge(4 * CLog4C::kMaxMessageSize, 'z');
  // The marker's count is the formatted length, prefix plus body. The captured text stays under
  // the limit plus 200 bytes of framing, so the full formatted text is never kept.
  LogEvent("%s%s", prefix.c_str(), huge.c_str());
  const std::string text = capture.Text();
  const std::string mark = "... [cut, " + std::to_string(prefix.size() + huge.size()) + " bytes in all]\n";
  ASSERT_NE(text.find(mark), std::string::npos) << text.substr(0, 200);
  EXPECT_LT(text.size(), CLog4C::kMaxMessageSize + 200);
  EXPECT_NE(text.find("[SOAP-ENV:SERVER]: zzz"), std::string::npos);
}

TEST_F(Log4CTest, MissingDirectoryCostsTheLineAndNothingElse) {
  CLog4C nowhere(dir_.Path() + "no/such/dir/log4c.log");
  // Both writes fail with kCreateFailed, the level-2 one as well, and nothing else goes wrong.
  EXPECT_EQ(nowhere.Write("[ERROR]: a", 3), CLog4C::kCreateFailed);
  EXPECT_EQ(nowhere.Write("[ERROR]: b", 2), CLog4C::kCreateFailed);
}

TEST_F(Log4CTest, AFileThatCannotBeOpenedMovesTheLogOnceToTheFallbackFolder) {
  const std::string blocked = dir_.Path() + "blocked/log4c.log";
  // A folder in its place: no identity may open it as a file.
  ASSERT_TRUE(platform::MakeDirectories(blocked));
  const std::string state = dir_.Path() + "state/";
  ASSERT_TRUE(platform::MakeDirectories(state));
  int asked = 0;
  // The callback supplies the fallback folder. Counting its calls shows it is asked only once
  // across two writes, and Path() then names the file in that folder.
  CLog4C moving(blocked, [&] {
    ++asked;
    return state;
  });
  EXPECT_EQ(moving.Write("[ERROR]: first", 3), CLog4C::kWritten);
  EXPECT_EQ(moving.Write("[ERROR]: second", 3), CLog4C::kWritten);
  EXPECT_EQ(moving.Path(), state + "log4c.log");
  EXPECT_EQ(asked, 1);
  const std::string text = kttest::ReadFile(state + "log4c.log");
  EXPECT_NE(text.find("[ERROR]: first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR]: second\n"), std::string::npos) << text;

  // A fallback that cannot be had leaves the logger where it was, losing the line.
  CLog4C stuck(blocked, [] { return std::string(); });
  EXPECT_LT(stuck.Write("[ERROR]: lost", 3), 0);
  EXPECT_EQ(stuck.Path(), blocked);
}

TEST_F(Log4CTest, UnwritableFilesGiveTheirResults) {
  // Root ignores permission bits, so the read-only checks below would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  kttest::WriteFile(path_, "old\n");
  ::chmod(path_.c_str(), 0400);
  EXPECT_EQ(log_.Write("[ERROR]: a", 3), CLog4C::kAppendFailed);
  kttest::WriteFile(path_, std::string(CLog4C::kMaxFileSize + 1, 'x'));
  ::chmod(dir_.Path().c_str(), 0500);
  EXPECT_EQ(log_.Write("[ERROR]: b", 3), CLog4C::kWritten);  // could not delete: skipped
  ::chmod(dir_.Path().c_str(), 0700);
  EXPECT_EQ(platform::FileSize(path_), CLog4C::kMaxFileSize + 1);
}

// Every line must arrive whole, whoever wrote at the same time.
void ExpectWholeLines(const std::string& text, const std::map<std::string, int>& expected) {
  std::map<std::string, int> seen;
  // Every message ends in 200 x's, so a line with any other ending was cut or mixed with another.
  const std::string tail(200, 'x');
  for (const auto& line : Lines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 120);
    std::string message = m[2];
    ASSERT_GE(message.size(), tail.size());
    ASSERT_EQ(message.substr(message.size() - tail.size()), tail) << message.substr(0, 80);
    // Lines are counted by the message's first word, which names the writer.
    seen[message.substr(0, message.find(' '))]++;
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(Log4CTest, ThreadsAndProcessesNeverInterleaveLines) {
  kttest::ChildProcess child;
  // The helper process is asked to log 1500 lines named child into the same file while six threads
  // here write 250 lines each; it answers "done" when finished.
  ASSERT_TRUE(child.StartHelper({"log", path_, "1500", "child"}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 250; ++i) {
        log_.Write("thread" + std::to_string(t) + " " + std::to_string(i) + " " +
                       std::string(200, 'x'),
                   3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(child.ReadLine(), "done");
  EXPECT_EQ(child.Wait(), 0);
  std::map<std::string, int> expected{{"child", 1500}};
  for (int t = 0; t < 6; ++t) expected["thread" + std::to_string(t)] = 250;
  ExpectWholeLines(kttest::ReadFile(path_), expected);
}

TEST(Log4CInstanceTest, ProcessWideLoggerWritesBesideTheExecutable) {
  // Instance always returns one shared object, whose file is log4c.log in the folder of the
  // executable, found here through /proc/self/exe.
  CLog4C& log = CLog4C::Instance();
  EXPECT_EQ(&log, &CLog4C::Instance());
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  EXPECT_EQ(log.Path(), self.substr(0, self.rfind('/') + 1) + "log4c.log");
}

}  // namespace
