// The updater started the way a host starts it, in real processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/account_store.h"
#include "common/md5.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Exit statuses of the updater: the launch records were refused, or the upgrade that
// follows a good start could not log in; another updater of the product runs.
constexpr int kExitPreparationFailed = 2;
constexpr int kExitCancelled = 1;

// Each test runs its own copy of the updater, so its program folder (log, live.conf,
// dumps) is the test's own; its registry and temporary folder are the test's too.
// After start-up the updater logs in: here nothing answers, so it ends right there.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(KT_UPDATER, updater_);
    fs::create_directories(dir_.Path() + "temp");
    UseServer("127.0.0.1:" + std::to_string(kttest::FindFreePort()));
  }
  void UseServer(const std::string& host) {
    kttest::WriteFile(dir_.File("live.conf"), "[SERVER OPTION]\nZAVOZO SERVER=" + host + "\nZAVOZO BACKUP=\n");
  }

  std::vector<std::string> HostArgs(std::vector<std::string> extra) {
    std::vector<std::string> args{KT_HOST_SIM, "--updater", updater_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Runs host-sim to its end with nothing on the updater's standard input.
  int RunHost(std::vector<std::string> extra, std::string* output = nullptr) {
    kttest::ChildProcess host;
    EXPECT_TRUE(host.Start(KT_HOST_SIM, HostArgs(std::move(extra))));
    host.CloseStdin();
    std::string all;
    while (auto line = host.ReadLine()) all += *line + "\n";
    if (output != nullptr) *output = all;
    return host.Wait();
  }
  std::string Log() const { return kttest::ReadFile(dir_.File("log4c.log")); }
  // Starts a server that holds its login answer for `delaySeconds`, points live.conf at
  // it and starts a first updater of `product` (named Alpha) that waits on it: the
  // product is taken for that long.
  void StartWaitingUpdater(const std::string& product, int delaySeconds,
                           kttest::ChildProcess& first) {
    kttest::WriteFile(slowDir_.File("scenario.json"),
                      R"({"answers": {"login": {"delay": )" + std::to_string(delaySeconds) + "}}}");
    slow_ = std::make_unique<kttest::AnnouncedServer>();
    ASSERT_TRUE(slow_->Start(kttest::kPython, {KT_SOAP_SERVER, "--port", "0", "--scenario",
                                               slowDir_.File("scenario.json")}));
    UseServer("127.0.0.1:" + std::to_string(slow_->Port()));
    ASSERT_TRUE(
        first.Start(KT_HOST_SIM, HostArgs({"--product-id", product, "--product-name", "Alpha"})));
    first.CloseStdin();
    ASSERT_EQ(first.ReadLine(), "在线升级: Alpha 1.0 -> 1.1.0.5");
  }
  // A product id no other test uses at the same time.
  static std::string UniqueProduct() {
    static std::atomic<int> counter{0};
    return std::to_string(100000 + (::getpid() % 50000) * 10 + counter++);
  }

  kttest::TempDir dir_;
  kttest::TempDir slowDir_;
  std::unique_ptr<kttest::AnnouncedServer> slow_;
  std::string updater_ = dir_.File("KTLiveUpgrade");
  kttest::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.Path() + "config").c_str()};
  kttest::ScopedEnv temp_{"TMPDIR", (dir_.Path() + "temp").c_str()};
  // Nobody sits at a display here: a DISPLAY inherited from the session must not
  // bring up the window.
  kttest::ScopedEnv frontEnd_{"KT_FRONTEND", "console"};
};

TEST_F(StartupTest, RecordsArriveFromSharedMemoryAndFromTheHostsMemory) {
  for (const char* source : {"shm", "address"}) {
    SCOPED_TRACE(source);
    fs::remove_all(dir_.Path() + "config");  // no account stored by the round before
    std::string product = UniqueProduct();
    std::string name = std::string("Studio-") + source;
    std::string output;
    ASSERT_EQ(RunHost({"--source", source, "--product-id", product, "--product-name", name,
                       "--version-from", "2.0", "--version-to", "2.1.0.7", "--user", "carol",
                       "--password", "Plain-Secret", "--lock-number", "L-1", "--platform", "64"},
                      &output),
              kExitPreparationFailed);
    EXPECT_NE(output.find("在线升级: " + name + " 2.0 -> 2.1.0.7"), std::string::npos) << output;
    std::string log = Log();
    EXPECT_NE(log.find("[INFO]: Upgrade '" + name + "' of product " + product +
                       " from 2.0 to 2.1.0.7 requested by host-sim("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR]: Exit upgrade app."), std::string::npos);
    EXPECT_EQ(log.find("Plain-Secret"), std::string::npos);

    platform::RegistryKey::SetStorePathForTesting(dir_.Path() + "config/Kaltosoft/registry.reg");
    StoredAccount account;
    EXPECT_TRUE(CAccountStore::Read(CAccountStore::ProductKey(std::stoul(product)), account));
    platform::RegistryKey::SetStorePathForTesting("");
    EXPECT_EQ(account.userName, "carol");
    EXPECT_EQ(account.password, MD5OfText("Plain-Secret"));
  }
}

TEST_F(StartupTest, FailuresEndWithTheirMessageOrLogLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expectedOutput;
    std::string expectedLog;
    bool dialogShown;
  } cases[] = {
      {"too few items",
       {"--tail", "host:{pid}"},
       "[在线升级] (warning) 进程启动参数不足",
       "[ERROR]: Launch line has 2 item(s), at least 3 are needed: 'host:",
       false},
      {"update mapping missing",
       {"--tail", "host:{pid}:NoSuchMapping"},
       "[在线升级] (warning) 找不到启动参数中的升级信息（共享内存“NoSuchMapping”不存在），"
       "请从产品中重新启动在线升级。",
       "[ERROR]: Get file mapping object for read update info in "
       "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!",
       false},
      {"auth mapping missing",
       {"--tail", "host:{pid}:{update}:NoSuchAuth"},
       "[在线升级] (warning) 找不到启动参数中的账户信息（共享内存“NoSuchAuth”不存在），"
       "请从产品中重新启动在线升级。",
       "[ERROR]: Get file mapping object for read auth info in "
       "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!",
       false},
      {"host memory unreadable",
       {"--tail", "host:999999999:4096"},
       "",
       "[ERROR]: OpenProcess to query startup argument failed!Error code:3.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("log4c.log").c_str());
    std::string output;
    EXPECT_EQ(RunHost(c.args, &output), kExitPreparationFailed);
    EXPECT_NE(output.find(c.expectedOutput), std::string::npos) << output;
    EXPECT_NE(Log().find(c.expectedLog), std::string::npos) << Log();
    EXPECT_EQ(output.find("在线升级: ") != std::string::npos, c.dialogShown) << output;
    EXPECT_NE(Log().find("[ERROR]: Exit upgrade app."), std::string::npos);
  }
}

// Runs the updater itself (no host) with `args`; standard error joins the output.
int RunUpdaterDirectly(const std::string& updater, const std::vector<std::string>& args,
                       std::string& output) {
  std::vector<std::string> all{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", updater};
  all.insert(all.end(), args.begin(), args.end());
  kttest::ChildProcess child;
  EXPECT_TRUE(child.Start("/bin/sh", all));
  child.CloseStdin();
  output.clear();
  while (auto line = child.ReadLine()) output += *line + "\n";
  return child.Wait();
}

TEST_F(StartupTest, HelpAndVersionAnswerOnStandardOutputWithoutStartingAnything) {
  // A display in the environment must not bring up a window that waits for a click.
  kttest::ScopedEnv noConsole("KT_FRONTEND", nullptr);
  kttest::ScopedEnv display("DISPLAY", ":4242");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{"--help"},
       {"用法: KTLiveUpgrade <宿主程序名>:<宿主进程号>:<升级信息>[:<账户信息>[:<平台>]]",
        "退出状态:", "  8  本地文件夹无法写入", "log4c.log", "live.conf"}},
      {{"-h"}, {"用法: KTLiveUpgrade"}},
      {{"--version"}, {"KTLiveUpgrade 1.0.0\n"}},
      {{"-V"}, {"KTLiveUpgrade 1.0.0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string output;
    EXPECT_EQ(RunUpdaterDirectly(updater_, c.args, output), 0);
    for (const std::string& text : c.expected)
      EXPECT_NE(output.find(text), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir_.File("log4c.log"))) << "nothing is started, nothing is logged";
  }
}

TEST_F(StartupTest, TheReadmeCommandLineSectionIsTheHelpText) {
  std::string help;
  ASSERT_EQ(RunUpdaterDirectly(updater_, {"--help"}, help), 0);
  const std::string readme = kttest::ReadFile(KT_README);
  EXPECT_NE(readme.find("```text\n" + help + "```\n"), std::string::npos)
      << "README.md's command-line section must show exactly:\n"
      << help;
}

TEST_F(StartupTest, AnUnknownArgumentGetsTheBadLaunchLineMessageAndAPointerToHelp) {
  std::string output;
  EXPECT_EQ(RunUpdaterDirectly(updater_, {"--frobnicate"}, output), kExitPreparationFailed);
  EXPECT_NE(output.find("[在线升级] (warning) 进程启动参数不足"), std::string::npos) << output;
  EXPECT_NE(output.find("KTLiveUpgrade --help 说明启动方式。"), std::string::npos) << output;
  EXPECT_NE(Log().find("[ERROR]: Launch line has 1 item(s), at least 3 are needed"),
            std::string::npos)
      << Log();
}

TEST_F(StartupTest, ASettingsFileThatCannotBeReadIsNamedOnceAndTheRunGoesOn) {
  // The built-in servers stand in for an unreadable file; this updater must never get
  // as far as asking them. A first updater of the same product is running, so the
  // second ends at the single-instance check, before any network call.
  // The first one waits far longer for its login answer than the runs below take.
  const std::string product = UniqueProduct();
  kttest::ChildProcess first;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(product, 10, first));

  kttest::TempDir second;
  const std::string updater = second.File("KTLiveUpgrade");
  fs::copy_file(KT_UPDATER, updater);
  const std::string conf = second.File("live.conf");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"missing", [] {}, "不存在"},
      // A folder in the file's place cannot be read by any user, root included.
      {"a folder", [&] { fs::create_directories(conf); }, "是一个文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(conf);
    std::remove(second.File("log4c.log").c_str());
    c.arrange();
    kttest::ChildProcess host;
    ASSERT_TRUE(host.Start(KT_HOST_SIM, {KT_HOST_SIM, "--updater", updater, "--product-id", product,
                                         "--product-name", "Alpha"}));
    host.CloseStdin();
    std::string output;
    while (auto line = host.ReadLine()) output += *line + "\n";
    EXPECT_EQ(host.Wait(), kExitCancelled);
    EXPECT_NE(output.find("[在线升级] (warning) 无法读取配置文件“" + conf + "”（" + c.reason +
                          "），将使用内置的服务器地址。"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Alpha 在线升级程序已经运行"), std::string::npos) << output;
    const std::string log = kttest::ReadFile(second.File("log4c.log"));
    EXPECT_NE(log.find("[ERROR]: Settings file '" + conf + "' cannot be read("), std::string::npos)
        << log;
    EXPECT_EQ(log.find("by name failed"), std::string::npos) << "no built-in host may be asked";
  }
  // A readable file says nothing.
  fs::remove_all(conf);
  kttest::WriteFile(
      conf, "[SERVER OPTION]\nZAVOZO SERVER=127.0.0.1:" + std::to_string(slow_->Port()) + "\n");
  kttest::ChildProcess host;
  ASSERT_TRUE(
      host.Start(KT_HOST_SIM, {KT_HOST_SIM, "--updater", updater, "--product-id", product}));
  host.CloseStdin();
  std::string output;
  while (auto line = host.ReadLine()) output += *line + "\n";
  EXPECT_EQ(host.Wait(), kExitCancelled);
  EXPECT_EQ(output.find("无法读取配置文件"), std::string::npos) << output;
  EXPECT_EQ(first.Wait(60000), kExitPreparationFailed);
}

TEST_F(StartupTest, ServersThatGiveNoAnswerAreNamedWithWhatHappened) {
  // A port that refuses (bound and closed) and one that accepts and never answers.
  const int refusing = kttest::FindFreePort();
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(silent.Get(), 16), 0);
  socklen_t length = sizeof(address);
  ::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  const int silentPort = ntohs(address.sin_port);
  struct Case {
    const char* name;
    int port;
    std::string what;
  } cases[] = {
      {"refused", refusing, "拒绝连接"},
      {"silent", silentPort, "在 1 秒内没有应答"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("log4c.log").c_str());
    const std::string host = "127.0.0.1:" + std::to_string(c.port);
    kttest::WriteFile(dir_.File("live.conf"),
                      "[SERVER OPTION]\nZAVOZO SERVER=" + host +
                          "\nZAVOZO BACKUP=\n[SOAP OPTION]\nRECEIVE TIMEOUT MS=1000\n");
    std::string output;
    EXPECT_EQ(RunHost({"--product-id", UniqueProduct()}, &output), kExitPreparationFailed);
    const std::string message =
        "无法连接网络，请检查网络连接！（服务器 " + host + " " + c.what + "）";
    EXPECT_NE(output.find("[在线升级] (warning) " + message), std::string::npos) << output;
    EXPECT_EQ(output.find("[]"), std::string::npos) << output;
    EXPECT_EQ(output.find("tcp_connect"), std::string::npos) << output;
    EXPECT_NE(Log().find("[SOAP-ENV:UNKNOWN]: " + message), std::string::npos) << Log();
  }
}

TEST_F(StartupTest, PackageNameThatLeavesTheWorkingFolderIsRefused) {
  for (const char* name : {"../evil.exe", "sub/evil.exe", "..", "a\\..\\b.exe"}) {
    SCOPED_TRACE(name);
    std::string output;
    EXPECT_EQ(RunHost({"--kind", "1", "--package-name", name, "--product-id", UniqueProduct()},
                      &output),
              kExitPreparationFailed);
    EXPECT_NE(Log().find(std::string("[ERROR]: Package name('") + name +
                         "') is not a plain file name, upgrade refused!"),
              std::string::npos);
    EXPECT_EQ(output.find("在线升级: "), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir_.Path() + "temp")) << "nothing may be created";
  }
  // A URL becomes a name of its own, made from the product and the versions.
  EXPECT_EQ(RunHost({"--kind", "1", "--package-name", "http://dl.example/setup.exe",
                     "--product-id", UniqueProduct()}),
            kExitPreparationFailed);
  EXPECT_TRUE(fs::is_directory(dir_.Path() + "temp/8D306428-5C3A-4fad-BEBC-76217704A7EB"));
}

TEST_F(StartupTest, OneInstancePerProduct) {
  // The first updater waits for its login answer while the others start.
  std::string product = UniqueProduct();
  kttest::ChildProcess first;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(product, 4, first));

  // Same product, other versions: refused with the message.
  UseServer("127.0.0.1:" + std::to_string(kttest::FindFreePort()));
  std::string output;
  EXPECT_EQ(RunHost({"--product-id", product, "--product-name", "Alpha", "--version-from", "0.9"},
                    &output),
            kExitCancelled);
  EXPECT_NE(output.find("[在线升级] (warning) Alpha 在线升级程序已经运行"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("在线升级: "), std::string::npos);

  // Another product runs beside it.
  EXPECT_EQ(RunHost({"--product-id", UniqueProduct(), "--product-name", "Beta"}, &output), kExitPreparationFailed);
  EXPECT_NE(output.find("在线升级: Beta"), std::string::npos) << output;

  EXPECT_EQ(first.Wait(), kExitPreparationFailed);
  // Once the first has ended, the product is free again.
  EXPECT_EQ(RunHost({"--product-id", product, "--product-name", "Alpha"}, &output), kExitPreparationFailed);
  EXPECT_NE(output.find("在线升级: Alpha"), std::string::npos) << output;
}

TEST_F(StartupTest, AFaultLeavesADumpWithABacktraceAndALogLine) {
  // Started under another file name, the dump carries that name.
  std::string crasher = dir_.File("renamed-updater");
  fs::copy_file(KT_CRASHER, crasher);
  kttest::ChildProcess child;
  ASSERT_TRUE(child.Start(crasher, {crasher}));
  EXPECT_EQ(child.Wait(), 128 + SIGSEGV);

  std::string dump;
  for (const auto& entry : fs::directory_iterator(dir_.Path())) {
    std::string name = entry.path().filename();
    if (name.size() == 14 + 1 + std::string("renamed-updater.dmp").size() &&
        name.substr(14) == "_renamed-updater.dmp") {
      dump = entry.path();
    }
  }
  ASSERT_FALSE(dump.empty()) << "no dump named yyyymmddhhmmss_renamed-updater.dmp";
  std::string text = kttest::ReadFile(dump);
  EXPECT_NE(text.find("signal: 11"), std::string::npos);
  EXPECT_NE(text.find("fault address: 0x0"), std::string::npos);
  EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
  EXPECT_NE(text.find("renamed-updater("), std::string::npos) << "frames of the program itself";
  EXPECT_NE(text.find("memory map:\n"), std::string::npos);
  EXPECT_NE(Log().find("Unhandled exception has been catched by KTLiveUpgrade!<TID=0x"),
            std::string::npos)
      << Log();
}

}  // namespace
