/*
 * Tests the process helpers in platform. StartProgram and WaitProgram are checked for exit codes,
 * exact argument passing with no shell, start failures, closed descriptors in the child, and
 * polling. OpenWithDesktop must accept only http or https URLs and existing files or folders, and
 * must hand them to an xdg-open found through PATH. IsPrivateAndOwned is checked for owner, mode
 * and file kind. The fixture supplies a temporary directory and a recorder script that writes its
 * $0 and arguments into a file. OpenWithDesktopTest installs that recorder as xdg-open in a
 * private bin directory.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using kttest::ReadFile;
using kttest::WriteFile;

class SpawnTest : public ::testing::Test {
 protected:
  // A script that writes its $0 and each argument on a line of its own into `record`.
  std::string MakeRecorder(const std::string& name, const std::string& record) {
    // The record path is put inside single quotes in the script, so it must not contain a quote
    // itself.
    std::string path = dir_.File(name);
    WriteFile(path, "#!/bin/sh\n"
                    "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                        record + "'\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // Runs `path` to its end and returns its exit code (-1000 when it did not start).
  static int Run(const std::string& path, const std::vector<std::string>& args) {
    uint32_t pid = 0;
    // A timeout of -1 makes WaitProgram wait until the child ends; it then stores the exit code.
    if (!StartProgram(path, args, &pid)) return -1000;
    int code = -1;
    EXPECT_EQ(WaitProgram(pid, -1, &code), ProcessWaitResult::kExited);
    return code;
  }

  kttest::TempDir dir_;
};

TEST_F(SpawnTest, RunsProgramAndReportsExitCode) {
  EXPECT_EQ(Run("/bin/true", {}), 0);
  EXPECT_EQ(Run("/bin/false", {}), 1);
  EXPECT_EQ(Run("/bin/sh", {"-c", "exit 42"}), 42);
  // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL gives 137,
  // the way a shell reports it.
  EXPECT_EQ(Run("/bin/sh", {"-c", "kill -9 $$"}), 128 + SIGKILL);
}

TEST_F(SpawnTest, PassesArgumentsExactlyWithoutShell) {
  std::string record = dir_.File("args.txt");
  std::string script = MakeRecorder("record.sh", record);
  // Text that a shell would expand, split or run must arrive unchanged.
  const std::vector<std::string> args = {"path<" + dir_.Path() + "host dir/>", "two words",
                                         "$(touch " + dir_.File("pwned") + ")",
                                         "; touch " + dir_.File("pwned"), "'\"*", ""};
  ASSERT_EQ(Run(script, args), 0);
  // The script's $0 is the path it was started with, so the record begins with the script path.
  std::string expected = script + "\n";
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(ReadFile(record), expected);
  // If any argument had gone through a shell, one of the touch commands would have created this
  // file.
  EXPECT_NE(::access(dir_.File("pwned").c_str(), F_OK), 0);
}

TEST_F(SpawnTest, FailsToStartWhatCannotRun) {
  std::string plain = dir_.File("plain.sh");
  WriteFile(plain, "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  std::string garbage = dir_.File("garbage");
  // Neither a shebang line nor an executable format, so exec must fail even though the exec bit is
  // set.
  WriteFile(garbage, std::string("\x01\x02\x03 not a program\n"));
  ::chmod(garbage.c_str(), 0755);
  std::string folder = dir_.File("folder");
  ::mkdir(folder.c_str(), 0755);
  struct Case {
    const char* label;
    std::string path;
  } cases[] = {
      {"missing file", dir_.File("missing")},
      {"file without the exec bit", plain},
      {"executable that is no program", garbage},
      {"folder", folder},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    uint32_t pid = 0;
    // Cleared first, so a nonzero LastError afterwards can only come from this StartProgram call.
    SetLastError(0);
    EXPECT_FALSE(StartProgram(c.path, {}, &pid)) << c.label;
    EXPECT_NE(LastError(), 0) << c.label;
    // On failure pid must stay 0, never the number of a child that was started.
    EXPECT_EQ(pid, 0u) << c.label;
  }
  // No child was left behind to exit with 127.
  int status = 0;
  // waitpid(-1) fails with ECHILD only when this process has no children at all, whether running
  // or unreaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SpawnTest, ChildInheritsNoDescriptorsBeyondStandardOnes) {
  // Without O_CLOEXEC this descriptor would normally survive exec, and at 3 or above it is not a
  // standard one.
  int fd = ::open(dir_.File("held").c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC
  ASSERT_GE(fd, 3);
  // Inside the shell, /proc/self is the shell itself, so the script exits 1 only if the descriptor
  // reached the child.
  std::string probe = "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then exit 1; fi; exit 0";
  EXPECT_EQ(Run("/bin/sh", {"-c", probe}), 0);
  ::close(fd);
}

TEST_F(SpawnTest, WaitPollsTimesOutAndReaps) {
  uint32_t pid = 0;
  ASSERT_TRUE(StartProgram("/bin/sleep", {"30"}, &pid));
  ASSERT_NE(pid, 0u);
  // A timeout of 0 only polls, and a short timeout returns kRunning while the child is still
  // alive.
  EXPECT_EQ(WaitProgram(pid, 0), ProcessWaitResult::kRunning);
  EXPECT_EQ(WaitProgram(pid, 30), ProcessWaitResult::kRunning);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  int code = -1;
  EXPECT_EQ(WaitProgram(pid, -1, &code), ProcessWaitResult::kExited);
  // SIGTERM gives 128 + 15 = 143.
  EXPECT_EQ(code, 128 + SIGTERM);
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(WaitProgram(pid, 0), ProcessWaitResult::kFailed);
  EXPECT_EQ(WaitProgram(0, 0), ProcessWaitResult::kFailed);
}

TEST_F(SpawnTest, WaitWithTimeoutSeesQuickExit) {
  uint32_t pid = 0;
  ASSERT_TRUE(StartProgram("/bin/sh", {"-c", "exit 7"}, &pid));
  int code = -1;
  // A long timeout must still return kExited with the code as soon as the child ends.
  EXPECT_EQ(WaitProgram(pid, 60000, &code), ProcessWaitResult::kExited);
  EXPECT_EQ(code, 7);
}

class OpenWithDesktopTest : public SpawnTest {
 protected:
  void SetUp() override {
    // SetUp runs after the member initialisers, so record_ already holds its path when the
    // recorder is written.
    bin_ = dir_.File("bin");
    ::mkdir(bin_.c_str(), 0700);
    // Written as bin/xdg-open, so a PATH containing bin_ finds this recorder in place of any real
    // handler.
    MakeRecorder("bin/xdg-open", record_);
  }

  std::string bin_;
  std::string record_ = dir_.File("opened.txt");
};

TEST_F(OpenWithDesktopTest, HandsUrlsFilesAndFoldersToHandler) {
  // The relative entry comes first, yet the record must show the handler as bin_/xdg-open.
  kttest::ScopedEnv path("PATH", ("relative/bin:" + bin_).c_str());
  std::string doc = dir_.File("notes.txt");
  WriteFile(doc, "x");
  struct Case {
    std::string target, passed;
  } cases[] = {
      {"http://example.test/details?a=1&b=2", "http://example.test/details?a=1&b=2"},
      {"HTTPS://example.test/", "HTTPS://example.test/"},
      {doc, doc},
      {dir_.Path(), dir_.Path()},
  };
  for (const auto& c : cases) {
    ::unlink(record_.c_str());
    EXPECT_TRUE(OpenWithDesktop(c.target)) << c.target;
    EXPECT_EQ(ReadFile(record_), bin_ + "/xdg-open\n" + c.passed + "\n") << c.target;
  }
}

TEST_F(OpenWithDesktopTest, RefusesAnythingElse) {
  kttest::ScopedEnv path("PATH", bin_.c_str());
  // Refused are empty text, other schemes, anything that looks like an option, http with no host,
  // URLs with spaces or line breaks, missing files and a device file.
  const std::string refused[] = {
      "",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "ftp://example.test/x",
      "--help",
      "-h",
      "http://",
      "http:///etc/passwd",
      "http://example.test/a b",
      "http://example.test/\nsecond",
      dir_.File("missing.txt"),
      "/dev/null",
  };
  for (const auto& target : refused) {
    EXPECT_FALSE(OpenWithDesktop(target)) << target;
  }
  // No refused target may start the handler, which the absence of the record file shows.
  EXPECT_NE(::access(record_.c_str(), F_OK), 0) << "the handler ran";
}

TEST_F(OpenWithDesktopTest, ReportsHandlerFailureAndMissingHandler) {
  {
    // A handler that exits with a nonzero code makes OpenWithDesktop return false.
    WriteFile(bin_ + "/xdg-open", "#!/bin/sh\nexit 3\n");
    kttest::ScopedEnv path("PATH", bin_.c_str());
    EXPECT_FALSE(OpenWithDesktop("http://example.test/"));
  }
  // This PATH entry does not exist, so no handler can be found.
  kttest::ScopedEnv path("PATH", dir_.File("empty").c_str());
  EXPECT_FALSE(OpenWithDesktop("http://example.test/"));
}

TEST_F(SpawnTest, IsPrivateAndOwnedChecksOwnerModeAndKind) {
  // mkdir's mode is cut down by the umask, so chmod afterwards sets the exact mode each case
  // needs; the same holds for files.
  auto makeFile = [&](const std::string& name, unsigned mode) {
    std::string p = dir_.File(name);
    WriteFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  };
  auto makeDir = [&](const std::string& name, unsigned mode) {
    std::string p = dir_.File(name);
    ::mkdir(p.c_str(), 0700);
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::string target = makeFile("target", 0700);
  std::string link = dir_.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string dirLink = dir_.File("dirlink");
  std::string privateDir = makeDir("private", 0700);
  ASSERT_EQ(::symlink(privateDir.c_str(), dirLink.c_str()), 0);
  // Someone else's file: as root we can make one; otherwise a system file serves.
  std::string foreign = "/etc/hostname";
  if (::geteuid() == 0) {
    foreign = makeFile("foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  // By these cases, only a regular file or a real folder of the expected kind counts. A file must
  // not be group- or world-writable, and a folder must be exactly 0700. A symlink fails even when
  // it points to a private target.
  struct Case {
    const char* label;
    std::string path;
    bool directory;
    bool expected;
  } cases[] = {
      {"file 0700", target, false, true},
      {"file 0644", makeFile("f644", 0644), false, true},
      {"file 0664 group-writable", makeFile("f664", 0664), false, false},
      {"file 0646 world-writable", makeFile("f646", 0646), false, false},
      {"symlink to own file", link, false, false},
      {"foreign file", foreign, false, false},
      {"missing", dir_.File("missing"), false, false},
      {"folder checked as file", privateDir, false, false},
      {"folder 0700", privateDir, true, true},
      {"folder 0755", makeDir("d755", 0755), true, false},
      {"folder 0750", makeDir("d750", 0750), true, false},
      {"folder 0500", makeDir("d500", 0500), true, false},
      {"symlink to private folder", dirLink, true, false},
      {"file checked as folder", target, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrivateAndOwned(c.path, c.directory), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace platform
