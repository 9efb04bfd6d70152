// The whole upgrade through the real executable: a host (host-sim) starts a copy of
// KTLiveUpgrade whose live.conf points at the vendor simulator (SOAP services with the
// report endpoint) and whose download server serves the package and program files.
// Nobody sits at the terminal: the console front-end takes the safe answers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "common/md5.h"
#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_kit.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageName = "studio-setup.run";
constexpr const char* kWorkingFolder = "8D306428-5C3A-4fad-BEBC-76217704A7EB";
constexpr int kBlockSize = 64 * 1024;
constexpr const char* kPassword = "flow-password";

// Exit statuses of the updater (documented in the README).
constexpr int kExitFinished = 0;
constexpr int kExitDownloadFailed = 3;
constexpr int kExitInstallerFailed = 4;
constexpr int kExitHostRunning = 5;
constexpr int kExitInterrupted = 6;
constexpr int kExitLocalWriteFailed = 8;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A package whose installer appends "<tag> <argument>" to `record`, padded with
// random bytes (after the script has ended) to `size`.
std::string MakePackage(const std::string& record, const std::string& tag, size_t size, unsigned seed) {
  std::string script = "#!/bin/sh\necho \"" + tag + " $1\" >> '" + record + "'\nexit 0\n";
  std::mt19937 random(seed);
  while (script.size() < size) script.push_back(static_cast<char>(random() & 0xff));
  script.resize(size);
  return script;
}

// The pid of the process running `exe` (by its path), 0 when none.
int FindProcessOf(const std::string& exe) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (dirent* entry = ::readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::error_code error;
    fs::path target = fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", error);
    if (!error && target == exe) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// What one run of the updater is given.
struct UpgradeRun {
  int kind = 1;                  // the update record's kind
  int fileType = 1;              // what the service answers as upgrade mode
  std::string hostExe = "kalto-studio";
  std::string versionFrom = "3.2";
  std::string versionTo = "3.3.0.12";
  std::string downloadQuery;     // control parameters for the download server
  size_t packageSize = 5 * kBlockSize + 1234;
  bool installerRuns = true;     // false: the package is not a program
};

// A run changed by `change`.
UpgradeRun With(const std::function<void(UpgradeRun&)>& change) {
  UpgradeRun run;
  change(run);
  return run;
}

class UpgradeFlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* folder : {"product", "temp", "config", "server/files", "program-files/bin"}) {
      fs::create_directories(dir_.Path() + folder);
    }
    fs::copy_file(KT_UPDATER, Product("KTLiveUpgrade"));
    kttest::WriteFile(dir_.File("program-files/bin/solver"), "#!/bin/sh\necho solver 12\n");
    kttest::WriteFile(dir_.File("program-files/notes.txt"), "release notes\n");
    fs::copy(dir_.File("program-files"), dir_.File("server/files"), fs::copy_options::recursive);
    ASSERT_TRUE(download_.Start(kttest::kPython, {KT_DOWNLOAD_SERVER, "--port", "0", "--root",
                                                  dir_.File("server"), "--record", dir_.File("download.record")}));
    // The updater looks for peers of the package too; nobody else holds it here.
    ASSERT_TRUE(rendezvous_.Start(kttest::kPython, {KT_RENDEZVOUS_SERVER, "--host", "127.0.0.1", "--port",
                                                    "0", "--record", dir_.File("rendezvous.record")}));
  }

  std::string Product(const std::string& name) const { return dir_.File("product/" + name); }
  std::string Working(const std::string& name) const {
    return dir_.File(std::string("temp/") + kWorkingFolder + "/" + name);
  }
  std::string Delivery() const { return dir_.File(std::string("temp/Kaltosoft Upgrade/") + kPackageName); }
  std::string InstallerRecord() const { return kttest::ReadFile(dir_.File("installer.record")); }
  std::string Log() const { return kttest::ReadFile(Product("log4c.log")); }
  std::string SoapRecord() const { return kttest::ReadFile(dir_.File("soap.record")); }
  std::string DownloadRecord() const { return kttest::ReadFile(dir_.File("download.record")); }
  size_t PackageRequests() const { return Count(DownloadRecord(), std::string("GET /") + kPackageName); }
  std::string PackageBytes(const UpgradeRun& run, const std::string& tag = "good", unsigned seed = 1) const {
    if (!run.installerRuns) {
      std::string bytes(run.packageSize, 'x');
      bytes[0] = 0x7f;  // neither a script nor an image the system can start
      return bytes;
    }
    return MakePackage(dir_.File("installer.record"), tag, run.packageSize, seed);
  }

  // Serves `run`'s package and answers the services for it. Calls must carry the
  // session of a login; a program-file update of kind 2 starts without logging in, so
  // its first call meets an expired session, which the server-message handling renews.
  void Serve(const UpgradeRun& run, const std::string& package) {
    kttest::WriteFile(dir_.File(std::string("server/") + kPackageName), package);
    const std::string base = DownloadBase();
    std::string urls;
    for (const std::string& leading : leadingUrls_) urls += "\"" + leading + "\", ";
    urls += "\"" + base + kPackageName + (run.downloadQuery.empty() ? "" : "?" + run.downloadQuery) + "\"";
    const std::string scenario = R"({
      "accounts": {"flow": ")" + MD5OfText(kPassword) + R"("},
      "session": {"required": true},
      "resources": true,
      "answers": {
        "getKTUpgradeFileInfo": {"return": {"blocksInfo": {"$block_info": {"file": ")" +
                                 dir_.File(std::string("server/") + kPackageName) + R"(", "block_size": )" +
                                 std::to_string(kBlockSize) + R"(}}, "fileType": )" +
                                 std::to_string(run.fileType) + R"(}},
        "getVersionDownloadURLList": {"return": [)" + urls + R"(]}
      },
      "program_files": {"folder": ")" + dir_.File("program-files") + R"(",
                        "url_prefixes": [")" + base + R"(files/"],
                        "sub_product_version": 12, "default_version": "3.3.0.12"}
    })";
    kttest::WriteFile(dir_.File("scenario.json"), scenario);
    soap_ = std::make_unique<kttest::AnnouncedServer>();
    std::vector<std::string> soapArgs = {KT_SOAP_SERVER, "--port", "0", "--scenario", dir_.File("scenario.json"),
                                         "--record", dir_.File("soap.record")};
    std::string mainServer;
    std::string backupServers;
    std::string soapTls;
    if (!soapCert_.empty()) {
      // The services over https: a main server with the certificate of soapCert_
      // (refused unless "good"), the good one as its backup.
      const kttest::TrustKit& kit = kttest::SharedTrustKit();
      soapArgs.insert(soapArgs.end(), {"--tls-cert", kit.Cert("good"), "--tls-key", kit.Key("good")});
      soapTls = "USE TLS=1\n";
      if (soapCert_ != "good") {
        badSoap_ = std::make_unique<kttest::AnnouncedServer>();
        ASSERT_TRUE(badSoap_->Start(kttest::kPython, {KT_SOAP_SERVER, "--port", "0", "--tls-cert", kit.Cert(soapCert_),
                                                      "--tls-key", kit.Key(soapCert_)}));
        mainServer = "127.0.0.1:" + std::to_string(badSoap_->Port());
      }
    }
    ASSERT_TRUE(soap_->Start(kttest::kPython, soapArgs));
    (mainServer.empty() ? mainServer : backupServers) = "127.0.0.1:" + std::to_string(soap_->Port());
    kttest::WriteFile(Product("live.conf"), "[SERVER OPTION]\nZAVOZO SERVER=" + mainServer +
                                                "\nZAVOZO BACKUP=" + backupServers + "\n" + soapTls +
                                                "P2P SERVER=127.0.0.1:" +
                                                std::to_string(rendezvous_.Port()) +
                                                "\n[PRODUCT OPTION]\nPRODUCT APP=" + run.hostExe +
                                                "\n" + extraConf_);
  }

  // Where the package and program files are served: the https server once one runs.
  std::string DownloadBase() const {
    return secureDownload_ ? "https://127.0.0.1:" + std::to_string(secureDownload_->Port()) + "/"
                           : "http://127.0.0.1:" + std::to_string(download_.Port()) + "/";
  }

  // A download server of the same folder and record with the test CA's certificate of
  // `kind` (see TrustKit).
  std::unique_ptr<kttest::AnnouncedServer> StartSecureDownload(const std::string& kind) {
    const kttest::TrustKit& kit = kttest::SharedTrustKit();
    auto server = std::make_unique<kttest::AnnouncedServer>();
    EXPECT_TRUE(server->Start(kttest::kPython,
                              {KT_DOWNLOAD_SERVER, "--port", "0", "--root", dir_.File("server"), "--record",
                               dir_.File("download.record"), "--tls-cert", kit.Cert(kind), "--tls-key", kit.Key(kind)}));
    return server;
  }

  std::vector<std::string> HostArgs(const UpgradeRun& run) const {
    return {KT_HOST_SIM, "--updater", Product("KTLiveUpgrade"), "--host-exe", run.hostExe,
            "--kind", std::to_string(run.kind), "--product-id", product_, "--product-name", "Kalto Studio",
            "--version-from", run.versionFrom, "--version-to", run.versionTo, "--package-name", kPackageName,
            "--package-size", std::to_string(run.packageSize), "--user", "flow", "--password", kPassword,
            "--lock-number", "LN-7"};
  }

  // Runs the upgrade to its end; returns the updater's exit status.
  int RunUpgrade(const UpgradeRun& run, std::string* output = nullptr) {
    kttest::ChildProcess host;
    EXPECT_TRUE(host.Start(KT_HOST_SIM, HostArgs(run)));
    host.CloseStdin();
    std::string all;
    while (auto line = host.ReadLine(60000)) all += *line + "\n";
    if (output != nullptr) *output = all;
    return host.Wait(60000);
  }

  // The installer of mode 1 may still be running when the updater has ended.
  std::string WaitForInstallerRecord() const {
    for (int i = 0; i < 100 && InstallerRecord().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return InstallerRecord();
  }

  // Starts `run` through the host and returns the updater's pid once at least
  // `finishedBlocks` blocks are in its breakpoint file (0 when that never happens).
  int StartUntilBlocksFinished(kttest::ChildProcess& host, const UpgradeRun& run, size_t finishedBlocks) {
    EXPECT_TRUE(host.Start(KT_HOST_SIM, HostArgs(run)));
    host.CloseStdin();
    const std::string breakpoint = Working(std::string(kPackageName) + ".bp");
    for (int i = 0; i < 200; ++i) {
      int updater = FindProcessOf(Product("KTLiveUpgrade"));
      if (updater != 0 && Count(kttest::ReadFile(breakpoint), "FinishTag=\"true\"") >= finishedBlocks) {
        return updater;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  // A fresh disk and records for the next case of a table; the product id changes
  // too, so no lock or shared state of the case before is met.
  void StartCaseAfresh() {
    fs::remove_all(dir_.File("temp"));
    fs::create_directories(dir_.File("temp"));
    fs::remove_all(dir_.File("config"));
    fs::remove(dir_.File("installer.record"));
    fs::remove(Product("log4c.log"));
    fs::remove_all(Product("update"));
    fs::remove(Product(std::string(kPackageName) + ".refused"));
    fs::remove(dir_.File(std::string("server/") + kPackageName + ".minisig"));
    fs::remove(dir_.File("download.record"));
    fs::remove(dir_.File("soap.record"));
    product_ = UniqueProduct();
  }

  static std::string UniqueProduct() {
    static std::atomic<int> counter{0};
    return std::to_string(200000 + (::getpid() % 50000) * 10 + counter++);
  }

  kttest::TempDir dir_;
  std::string product_ = UniqueProduct();
  kttest::AnnouncedServer download_;
  kttest::AnnouncedServer rendezvous_;
  std::unique_ptr<kttest::AnnouncedServer> soap_;
  // Trust cases: the https download server, URLs served before the package's own,
  // and lines added to live.conf.
  std::unique_ptr<kttest::AnnouncedServer> secureDownload_;
  std::vector<std::string> leadingUrls_;
  std::string extraConf_;
  // The certificate kind of the web services' main server; empty: plain http.
  std::string soapCert_;
  std::unique_ptr<kttest::AnnouncedServer> badSoap_;
  kttest::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.Path() + "config").c_str()};
  kttest::ScopedEnv temp_{"TMPDIR", (dir_.Path() + "temp").c_str()};
  // Nobody sits at a display here: a DISPLAY inherited from the session must not
  // bring up the window.
  kttest::ScopedEnv frontEnd_{"KT_FRONTEND", "console"};
};

// The cases share the fixture: each prepares the disk, runs the updater once and
// checks what it left.
TEST_F(UpgradeFlowTest, Scenarios) {
  struct Case {
    const char* name;
    UpgradeRun run;
    // Before the run, with the bytes the server will serve.
    std::function<void(UpgradeFlowTest&, const std::string& package)> before;
    int exitStatus;
    bool packageFetched;
    const char* installerRecord;  // what the installer wrote; "" when it must not run
    const char* cloudVer;         // "" when none may be written
    bool reported;
  };
  const std::string productDir = Product("");
  const std::vector<Case> cases = {
      {"package only (mode 1)", UpgradeRun{}, nullptr, kExitFinished, true, "good path<", "", true},
      {"package and program files (mode 0)", With([](UpgradeRun& r) { r.fileType = 0; }), nullptr, kExitFinished, true, "good path<",
       "12", true},
      {"program files only (kind 2)", With([](UpgradeRun& r) { r.kind = 2; r.fileType = 2; }), nullptr, kExitFinished, false, "", "", true},
      {"package already complete",
       UpgradeRun{},
       [](UpgradeFlowTest& t, const std::string& package) {
         fs::create_directories(t.Working(""));
         kttest::WriteFile(t.Working(kPackageName), package);
       },
       kExitFinished, false, "good path<", "", true},
      {"package of the wrong size",
       UpgradeRun{},
       [](UpgradeFlowTest& t, const std::string&) {
         fs::create_directories(t.Working(""));
         kttest::WriteFile(t.Working(kPackageName), "short");
       },
       kExitFinished, true, "good path<", "", true},
      {"complete package with wrong bytes",
       UpgradeRun{},
       [](UpgradeFlowTest& t, const std::string& package) {
         fs::create_directories(t.Working(""));
         kttest::WriteFile(t.Working(kPackageName), t.PackageBytes(UpgradeRun{}, "WRONG", 2));
         ASSERT_EQ(t.PackageBytes(UpgradeRun{}, "WRONG", 2).size(), package.size());
       },
       kExitFinished, true, "good path<", "", true},
      {"delivery folder that is a link",
       UpgradeRun{},
       [](UpgradeFlowTest& t, const std::string& package) {
         fs::create_directories(t.Working(""));
         kttest::WriteFile(t.Working(kPackageName), package);
         fs::create_directories(t.dir_.File("elsewhere"));
         fs::create_directory_symlink(t.dir_.File("elsewhere"), t.dir_.File("temp/Kaltosoft Upgrade"));
       },
       kExitInstallerFailed, false, "", "", true},
      {"installer that cannot start", With([](UpgradeRun& r) { r.fileType = 0; r.installerRuns = false; }), nullptr, kExitInstallerFailed,
       true, "", "", true},
      {"host still running (mode 0)", With([](UpgradeRun& r) { r.fileType = 0; r.hostExe = "host-sim"; }), nullptr, kExitHostRunning, true,
       "", "", true},
      {"equal versions", With([](UpgradeRun& r) { r.versionFrom = "3.3.0.1"; }), nullptr, kExitFinished, true, "good path<", "", false},
      // A plain web server that answers every range with the whole file: the download
      // ends as failed, nothing is installed.
      {"download server that ignores ranges", With([](UpgradeRun& r) { r.downloadQuery = "whole=1"; }), nullptr,
       kExitDownloadFailed, true, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCaseAfresh();
    const std::string package = PackageBytes(c.run);
    Serve(c.run, package);
    if (c.before) c.before(*this, package);

    std::string output;
    EXPECT_EQ(RunUpgrade(c.run, &output), c.exitStatus) << output << Log();
    const std::string record = c.run.fileType == 1 ? WaitForInstallerRecord() : InstallerRecord();
    if (*c.installerRecord != '\0') {
      EXPECT_EQ(record, std::string(c.installerRecord) + productDir + ">\n") << Log();
    } else {
      EXPECT_EQ(record, "") << Log();
    }
    EXPECT_EQ(PackageRequests() > 0, c.packageFetched) << DownloadRecord();
    const std::string conf = kttest::ReadFile(Product("live.conf"));
    if (*c.cloudVer != '\0') {
      EXPECT_NE(conf.find(std::string("CloudVer=") + c.cloudVer), std::string::npos) << conf;
    } else {
      EXPECT_EQ(conf.find("CloudVer="), std::string::npos) << conf;
    }
    EXPECT_EQ(Count(SoapRecord(), "/report/KTUpgradePackageDownloadLog") > 0, c.reported) << SoapRecord();
    if (c.run.kind == 2) {
      // No package task: no breakpoint, no working file.
      EXPECT_FALSE(fs::exists(Working(std::string(kPackageName) + ".bp")));
      EXPECT_EQ(Log().find("StartP2SPTaskFunc"), std::string::npos);
      // Its first call met the expired session and the updater logged in again.
      EXPECT_NE(Log().find("[INFO]: Solve session expired exception end."), std::string::npos) << Log();
      EXPECT_GT(Count(SoapRecord(), "\"operation\":\"login\""), 0u) << SoapRecord();
    }
    if (c.exitStatus == kExitDownloadFailed) {
      EXPECT_NE(Log().find("' is dropped from this download: it does not serve ranges of the file."),
                std::string::npos)
          << Log();
      // A failing source cannot fill the log: a few lines per block, not thousands.
      EXPECT_LT(Log().size(), 256u * 1024u);
    }
    // Nothing is ever written through a link that leaves the private folders.
    EXPECT_TRUE(!fs::exists(dir_.File("elsewhere")) || fs::is_empty(dir_.File("elsewhere")));
    fs::remove_all(dir_.File("elsewhere"));
    if (c.run.installerRuns && c.run.kind != 2 && *c.installerRecord != '\0') {
      // What ran is what the service described.
      EXPECT_EQ(MD5OfFile(Delivery()), MD5OfText(package));
    }
    soap_.reset();
  }
}

// Columns a terminal gives the UTF-8 `text`: the Chinese texts take two a character.
int TerminalColumns(const std::string& text) {
  int columns = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    columns += lead < 0x80 ? 1 : lead >= 0xE3 ? 2 : 1;
    i += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  }
  return columns;
}

// In a terminal of 40 columns the status line is redrawn within them: a drawing as wide
// as the terminal would wrap, and every redraw would leave a line behind.
TEST_F(UpgradeFlowTest, StatusLineInANarrowTerminalLeavesNoLineBehind) {
  const UpgradeRun run = With([](UpgradeRun& r) {
    r.packageSize = 10 * kBlockSize;
    r.downloadQuery = "throttle=150000";  // a few seconds: several redraws
  });
  Serve(run, PackageBytes(run));
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 40;
  int terminal = -1;
  const std::vector<std::string> args = HostArgs(run);
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(KT_HOST_SIM, argv.data());
    _exit(127);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(terminal, buffer, sizeof(buffer));
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the last process on the terminal has gone
    }
  }
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitFinished) << output << Log();

  int drawings = 0;
  for (size_t at = 0; (at = output.find('\r', at)) != std::string::npos; ++at) {
    const size_t end = output.find_first_of("\r\n", at + 1);
    std::string drawing =
        output.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (size_t erase = drawing.find("\x1b[K"); erase != std::string::npos) drawing.erase(erase);
    if (drawing.empty()) continue;  // the terminal's own "\r\n" line ends
    ++drawings;
    EXPECT_LT(TerminalColumns(drawing), 40) << drawing;
  }
  EXPECT_GE(drawings, 2) << output;
  EXPECT_NE(output.find("下载完成: "), std::string::npos) << output;
  EXPECT_EQ(output.find("平均速率:0.00B/S"), std::string::npos) << output;
}

// A folder of the product that cannot be written ends the run at once, naming the
// folder and what to do; the download is not tried again and again. When the log
// cannot be written beside the program, it goes to the user's state folder.
TEST_F(UpgradeFlowTest, AFolderThatCannotBeWrittenEndsTheRunWithItsName) {
  // Root may write anywhere, so it gets a read-only mount of the folder in a mount
  // namespace of the run's own; anyone else loses the folder's write permission.
  const bool root = ::geteuid() == 0;
  if (root && std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace for a read-only folder";
  }
  const std::string reason = root ? "只读文件系统" : "没有权限";
  kttest::ScopedEnv state("XDG_STATE_HOME", (dir_.Path() + "state").c_str());
  const UpgradeRun run = With([](UpgradeRun& r) {
    r.kind = 2;
    r.fileType = 2;
  });
  struct Case {
    const char* name;
    std::string readOnly;  // the folder made read-only
    std::string logPath;   // where the log is written
  } cases[] = {
      {"update folder", Product("update/"), Product("log4c.log")},
      {"product folder", Product(""), dir_.File("state/Kaltosoft/log4c.log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Product("update"));
    fs::remove(Product("log4c.log"));
    fs::remove_all(dir_.File("state"));
    fs::remove_all(dir_.File("config"));
    product_ = UniqueProduct();
    Serve(run, PackageBytes(run));
    // The staging folder is there, or (with the product folder refused) yet to be made.
    if (c.readOnly != Product("")) fs::create_directories(c.readOnly);

    std::vector<std::string> args{"/bin/sh", "-c"};
    if (root) {
      args.push_back(
          R"(folder=$1; shift; mount --bind -o ro "$folder" "$folder" && exec "$@" 2>&1)");
      args.insert(args.begin(), {"unshare", "-m"});
    } else {
      ::chmod(c.readOnly.c_str(), 0555);
      args.push_back(R"(shift; exec "$@" 2>&1)");
    }
    args.push_back("sh");
    args.push_back(c.readOnly);
    for (const std::string& arg : HostArgs(run)) args.push_back(arg);
    kttest::ChildProcess host;
    ASSERT_TRUE(host.Start(root ? "/usr/bin/unshare" : "/bin/sh", args));
    host.CloseStdin();
    std::string output;
    while (auto line = host.ReadLine(60000)) output += *line + "\n";
    const int status = host.Wait(60000);
    if (!root) ::chmod(c.readOnly.c_str(), 0755);
    const std::string log = kttest::ReadFile(c.logPath);

    EXPECT_EQ(status, kExitLocalWriteFailed) << output << log;
    const std::string refusing = c.readOnly;
    EXPECT_NE(output.find("无法写入文件夹“" + refusing + "”（" + reason +
                          "）。请让当前用户可以写入该文件夹并确认磁盘有剩余空间，然后重试。"),
              std::string::npos)
        << output;
    EXPECT_NE(log.find("[ERROR]: Folder '" + refusing + "' cannot be written("), std::string::npos)
        << log;
    EXPECT_EQ(log.find("downloaded failed for"), std::string::npos)
        << "no download retry may follow";
    EXPECT_EQ(Count(DownloadRecord(), "GET /files/"), 0u) << DownloadRecord();
    if (c.logPath != Product("log4c.log")) {
      EXPECT_NE(output.find("日志无法写入 " + Product("log4c.log") + "（"), std::string::npos)
          << output;
      EXPECT_NE(output.find("），改写到 " + c.logPath), std::string::npos) << output;
    }
    soap_.reset();
  }
}

// Killed in the middle of the download, the updater resumes where it was; a later
// package of another size under the same name starts a new block table.
TEST_F(UpgradeFlowTest, ResumesAfterKillAndDropsAnUnmatchedBreakpoint) {
  const UpgradeRun slow = With([](UpgradeRun& r) {
    r.downloadQuery = "throttle=150000";
    r.packageSize = 12 * kBlockSize;
  });
  const std::string package = PackageBytes(slow);
  Serve(slow, package);
  kttest::ChildProcess host;
  // Once some blocks are in the breakpoint file, the updater is killed.
  const int updater = StartUntilBlocksFinished(host, slow, 2);
  ASSERT_NE(updater, 0);
  ASSERT_EQ(::kill(updater, SIGKILL), 0);
  host.Wait(20000);
  const size_t firstRequests = PackageRequests();
  ASSERT_GT(firstRequests, 0u);

  // Same package, full speed: only what is missing is fetched.
  const UpgradeRun fast = With([](UpgradeRun& r) { r.packageSize = 12 * kBlockSize; });
  soap_.reset();
  Serve(fast, package);
  EXPECT_EQ(RunUpgrade(fast), kExitFinished) << Log();
  EXPECT_LT(PackageRequests() - firstRequests, 12u) << DownloadRecord();
  EXPECT_NE(WaitForInstallerRecord().find("good path<"), std::string::npos) << Log();
}

TEST_F(UpgradeFlowTest, BreakpointOfAnotherSizeStartsANewTable) {
  const UpgradeRun slow = With([](UpgradeRun& r) {
    r.downloadQuery = "throttle=150000";
    r.packageSize = 12 * kBlockSize;
  });
  Serve(slow, PackageBytes(slow));
  kttest::ChildProcess host;
  const int updater = StartUntilBlocksFinished(host, slow, 1);
  ASSERT_NE(updater, 0);
  ASSERT_EQ(::kill(updater, SIGKILL), 0);
  host.Wait(20000);

  const UpgradeRun other = With([](UpgradeRun& r) { r.packageSize = 7 * kBlockSize + 99; });
  const std::string package = PackageBytes(other, "good", 3);
  soap_.reset();
  Serve(other, package);
  EXPECT_EQ(RunUpgrade(other), kExitFinished) << Log();
  EXPECT_NE(Log().find("[EXCEPTION]: Local breakpoint file is unmatched with server package!"), std::string::npos)
      << Log();
  EXPECT_EQ(MD5OfFile(Delivery()), MD5OfText(package));
}

}  // namespace

namespace {

// SIGTERM takes the cancel path: the download stops cooperatively, the block table is
// saved, and the next run goes on from it.
TEST_F(UpgradeFlowTest, TerminationStopsTheDownloadAndKeepsItsProgress) {
  const UpgradeRun slow = With([](UpgradeRun& r) {
    r.downloadQuery = "throttle=150000";
    r.packageSize = 12 * kBlockSize;
  });
  const std::string package = PackageBytes(slow);
  Serve(slow, package);
  kttest::ChildProcess host;
  const int updater = StartUntilBlocksFinished(host, slow, 1);
  ASSERT_NE(updater, 0);
  ASSERT_EQ(::kill(updater, SIGTERM), 0);
  EXPECT_EQ(host.Wait(30000), kExitInterrupted) << Log();
  const std::string table = kttest::ReadFile(Working(std::string(kPackageName) + ".bp"));
  EXPECT_GE(Count(table, "FinishTag=\"true\""), 1u) << table;
  EXPECT_EQ(InstallerRecord(), "");
  EXPECT_NE(Log().find("[ERROR]: Exit upgrade app."), std::string::npos) << Log();
}

}  // namespace

namespace {

// Downloads over https with verified certificates, and packages that must carry the
// vendor's signature when live.conf holds its public key.
TEST_F(UpgradeFlowTest, TrustScenarios) {
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  using Signer = kttest::TrustKit::SigningKey;
  enum class Keys { kNone, kCurrent, kCurrentAndNext };  // what live.conf trusts
  struct Case {
    const char* name;
    UpgradeRun run;
    const char* badServer;  // certificate kind of a server listed before the good one; "" for none
    bool proxy;             // the system proxy (tinyproxy) carries everything
    bool https;             // package and program files over https
    Keys keys;
    const char* comment;  // the trusted comment of the package's signature; "": none on the server
    Signer signer;
    bool replaced;          // the server serves another package, with that package's MD5
    int exitStatus;
    const char* installerRecord;  // "" when the installer must not run
    const char* logLine;
  };
  const std::string productDir = Product("");
  const UpgradeRun packageAndFiles = With([](UpgradeRun& r) { r.fileType = 0; });
  const char* release = "studio release version:3.3.0.12 file:studio-setup.run";
  const std::vector<Case> cases = {
      {"https download servers", packageAndFiles, "", false, true, Keys::kNone, "", Signer::kVendor,
       false, kExitFinished, "good path<", "[INFO]: TLS with server '127.0.0.1' is up(TLSv1."},
      {"certificate for another host", UpgradeRun{}, "otherhost", false, true, Keys::kNone, "",
       Signer::kVendor, false, kExitFinished, "good path<",
       "certificate verify failed (IP address mismatch)"},
      {"expired certificate", UpgradeRun{}, "expired", false, true, Keys::kNone, "",
       Signer::kVendor, false, kExitFinished, "good path<",
       "certificate verify failed (certificate has expired)"},
      {"self-signed certificate", UpgradeRun{}, "selfsigned", false, true, Keys::kNone, "",
       Signer::kVendor, false, kExitFinished, "good path<",
       "certificate verify failed (self-signed certificate)"},
      {"https through a proxy", UpgradeRun{}, "", true, true, Keys::kNone, "", Signer::kVendor,
       false, kExitFinished, "good path<", "[INFO]: TLS with server '127.0.0.1' is up(TLSv1."},
      {"signed package", UpgradeRun{}, "", false, true, Keys::kCurrent, release, Signer::kVendor,
       false, kExitFinished, "good path<",
       "is signed by the vendor: studio release version:3.3.0.12 file:studio-setup.run"},
      {"package signed with the next key", UpgradeRun{}, "", false, false, Keys::kCurrentAndNext,
       release, Signer::kOther, false, kExitFinished, "good path<",
       "is signed by the vendor: studio release"},
      {"replaced package and MD5", UpgradeRun{}, "", false, true, Keys::kCurrent, release,
       Signer::kVendor, true, kExitInstallerFailed, "",
       "is refused, it is not run: the signature does not match the file."},
      {"package signed for another version", UpgradeRun{}, "", false, false, Keys::kCurrent,
       "version:3.2.0.1 file:studio-setup.run", Signer::kVendor, false, kExitInstallerFailed, "",
       "[ERROR]: Signature of 'studio-setup.run' is for version:3.2.0.1, not version:3.3.0.12."},
      {"package signed for another file", UpgradeRun{}, "", false, false, Keys::kCurrent,
       "version:3.3.0.12 file:other-setup.run", Signer::kVendor, false, kExitInstallerFailed, "",
       "[ERROR]: Signature of 'studio-setup.run' is for file:other-setup.run, not "
       "file:studio-setup.run."},
      {"package signed without the tokens", UpgradeRun{}, "", false, false, Keys::kCurrent,
       "studio 3.3.0.12", Signer::kVendor, false, kExitInstallerFailed, "",
       "is refused, it is not run: the signature has no version: token, expected "
       "version:3.3.0.12."},
      {"missing signature", UpgradeRun{}, "", false, false, Keys::kCurrent, "", Signer::kVendor,
       false, kExitInstallerFailed, "",
       "is refused, it is not run: no download server gives the signature of studio-setup.run."},
      {"replaced package without a key", UpgradeRun{}, "", false, false, Keys::kNone, release,
       Signer::kVendor, true, kExitFinished, "evil path<", "Checked 1 download servers!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCaseAfresh();

    secureDownload_ = c.https ? StartSecureDownload("good") : nullptr;
    std::unique_ptr<kttest::AnnouncedServer> bad = *c.badServer != '\0' ? StartSecureDownload(c.badServer) : nullptr;
    leadingUrls_.clear();
    if (bad) leadingUrls_.push_back("https://127.0.0.1:" + std::to_string(bad->Port()) + "/" + kPackageName);
    // The services go over https wherever the downloads do, through the same kind of
    // refused server first.
    soapCert_ = !c.https ? "" : bad ? c.badServer : "good";
    extraConf_ = "[TRUST OPTION]\nCA FILE=" + kit.CaFile() + "\n";
    if (c.keys == Keys::kCurrent) extraConf_ += "PACKAGE PUBLIC KEY=" + kit.PublicKey() + "\n";
    if (c.keys == Keys::kCurrentAndNext) {
      extraConf_ += "PACKAGE PUBLIC KEY=" + kit.PublicKey() + " , " + kit.OtherPublicKey() + "\n";
    }
    std::unique_ptr<kttest::TinyproxyServer> proxy;
    std::unique_ptr<kttest::ScopedEnv> proxyEnv;
    if (c.proxy) {
      proxy = std::make_unique<kttest::TinyproxyServer>();
      ASSERT_TRUE(proxy->Start());
      proxyEnv = std::make_unique<kttest::ScopedEnv>("http_proxy",
                                                     ("http://127.0.0.1:" + std::to_string(proxy->Port())).c_str());
    }

    // The vendor signs its package; a server that replaces it serves other bytes with
    // their own MD5 beside the vendor's signature.
    const std::string good = PackageBytes(c.run);
    const std::string served = c.replaced ? PackageBytes(c.run, "evil", 5) : good;
    const std::string packageOnServer = dir_.File(std::string("server/") + kPackageName);
    Serve(c.run, served);
    if (*c.comment != '\0') {
      kttest::WriteFile(dir_.File("signed.run"), good);
      ASSERT_TRUE(kit.Sign(dir_.File("signed.run"), c.comment, false, c.signer));
      fs::copy_file(dir_.File("signed.run.minisig"), packageOnServer + ".minisig",
                    fs::copy_options::overwrite_existing);
    }

    std::string output;
    EXPECT_EQ(RunUpgrade(c.run, &output), c.exitStatus) << output << Log();
    proxyEnv.reset();
    const std::string record = c.run.fileType == 1 ? WaitForInstallerRecord() : InstallerRecord();
    if (*c.installerRecord != '\0') {
      EXPECT_EQ(record, std::string(c.installerRecord) + productDir + ">\n") << Log();
    } else {
      EXPECT_EQ(record, "") << Log();
    }
    EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    if (c.exitStatus == kExitInstallerFailed) {
      // Kept beside the log for inspection, never runnable, and gone from the delivery.
      const std::string kept = Product(std::string(kPackageName) + ".refused");
      EXPECT_EQ(kttest::ReadFile(kept), served);
      EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_FALSE(fs::exists(Delivery()));
    }
    if (c.proxy) {
      // Downloads and services alike go through the proxy's tunnel.
      EXPECT_NE(proxy->Log().find("CONNECT 127.0.0.1:" + std::to_string(secureDownload_->Port())), std::string::npos)
          << proxy->Log();
      EXPECT_NE(proxy->Log().find("CONNECT 127.0.0.1:" + std::to_string(soap_->Port())), std::string::npos)
          << proxy->Log();
    }
    if (bad) {
      // The refused service host was left for the backup, with the reason in the log.
      EXPECT_NE(Log().find(std::string("[ERROR]: TLS with server '127.0.0.1' failed: ") + c.logLine +
                           ". Nothing is sent to it."),
                std::string::npos)
          << Log();
      EXPECT_NE(Log().find(std::string("in gSoap failed: ") + c.logLine + ". Nothing is sent to it."), std::string::npos)
          << Log();
    }
    if (c.https) {
      EXPECT_GT(Count(SoapRecord(), "\"operation\":\"login\""), 0u) << SoapRecord();
      // The download report goes to the https address the services publish.
      EXPECT_GT(Count(SoapRecord(), "/report/KTUpgradePackageDownloadLog"), 0u) << SoapRecord() << Log();
    }
    soap_.reset();
    badSoap_.reset();
  }
}

}  // namespace

namespace {

// A package found complete from an earlier run is not fetched again, but its
// signature is: the check runs before every start of an installer.
TEST_F(UpgradeFlowTest, CompletePackageFromAnEarlierRunIsCheckedToo) {
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  const UpgradeRun run;
  const std::string package = PackageBytes(run);
  extraConf_ = "[TRUST OPTION]\nPACKAGE PUBLIC KEY=" + kit.PublicKey() + "\n";
  for (const bool signedByVendor : {true, false}) {
    SCOPED_TRACE(signedByVendor ? "signed" : "not signed");
    StartCaseAfresh();
    Serve(run, package);
    if (signedByVendor) {
      ASSERT_TRUE(kit.Sign(dir_.File(std::string("server/") + kPackageName),
                           "version:3.3.0.12 file:studio-setup.run"));
    }
    fs::create_directories(Working(""));
    kttest::WriteFile(Working(kPackageName), package);
    EXPECT_EQ(RunUpgrade(run), signedByVendor ? kExitFinished : kExitInstallerFailed) << Log();
    EXPECT_EQ(WaitForInstallerRecord().empty(), !signedByVendor) << Log();
    // Every request under the package's name asked for its signature, none for the package.
    EXPECT_EQ(PackageRequests(), Count(DownloadRecord(), std::string("GET /") + kPackageName + ".minisig"))
        << DownloadRecord();
    EXPECT_GT(PackageRequests(), 0u) << DownloadRecord();
    soap_.reset();
  }
}

}  // namespace

namespace {

// Program files with the vendor's key: each is signed for its path and the file set's
// version, checked before it is staged and again before any of the set is installed
// (by the next run). One that does not verify ends the run as a refused package does,
// and nothing of the update is put in place; no package installer runs either.
TEST_F(UpgradeFlowTest, ProgramFilesAreTheVendorsOrNoneIsInstalled) {
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  const std::vector<std::string> programFiles = {"bin/solver", "notes.txt"};
  const std::string evil = "notes of nobody\n";
  const UpgradeRun filesOnly = With([](UpgradeRun& r) {
    r.kind = 2;
    r.fileType = 2;
  });
  const UpgradeRun packageAndFiles = With([](UpgradeRun& r) { r.fileType = 0; });
  struct Case {
    const char* name;
    UpgradeRun run;
    bool key;
    bool replaced;          // notes.txt is replaced after signing, its MD5 in the list too
    bool stagedWithoutKey;  // a run without the key staged the files before
    int exitStatus;         // of both runs
  };
  const std::vector<Case> cases = {
      {"signed program files", filesOnly, true, false, false, kExitFinished},
      {"no key, as before", filesOnly, false, false, false, kExitFinished},
      {"replaced with its MD5, old signature kept", filesOnly, true, true, false,
       kExitInstallerFailed},
      {"replaced and staged by a run without the key", filesOnly, true, true, true,
       kExitInstallerFailed},
      {"replaced beside a signed package", packageAndFiles, true, true, false,
       kExitInstallerFailed},
  };
  // The product folder without the updater's own records: its log (with the refused
  // file kept beside it) and the staging area.
  auto productFiles = [this] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(Product(""))) {
      const std::string relative = fs::relative(entry.path(), Product("")).string();
      if (relative.starts_with("update") || relative == "log4c.log" ||
          relative.ends_with(".refused"))
        continue;
      files.emplace_back(relative,
                         entry.is_regular_file() ? kttest::ReadFile(entry.path().string()) : "/");
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCaseAfresh();
    fs::remove(Product("notes.txt.refused"));
    fs::remove(Product("notes.txt"));
    fs::remove_all(Product("bin"));
    // The list is made from program-files/, the downloads come from server/files/.
    fs::remove_all(dir_.File("server/files"));
    fs::copy(dir_.File("program-files"), dir_.File("server/files"), fs::copy_options::recursive);
    for (const std::string& path : programFiles) {
      ASSERT_TRUE(kit.Sign(dir_.File("server/files/" + path), "file:" + path + " version:12"));
    }
    // bin/solver, which verifies, comes first: the refusal of notes.txt must keep it out too.
    const std::string notes = kttest::ReadFile(dir_.File("program-files/notes.txt"));
    if (c.replaced) {
      kttest::WriteFile(dir_.File("program-files/notes.txt"), evil);
      kttest::WriteFile(dir_.File("server/files/notes.txt"), evil);
    }
    const std::string package = PackageBytes(c.run);
    kttest::WriteFile(dir_.File("signed.run"), package);
    ASSERT_TRUE(kit.Sign(dir_.File("signed.run"), "version:3.3.0.12 file:studio-setup.run"));
    if (c.stagedWithoutKey) {
      extraConf_.clear();
      Serve(c.run, package);
      ASSERT_EQ(RunUpgrade(c.run), kExitFinished) << Log();
      soap_.reset();
    }
    extraConf_ = c.key ? "[TRUST OPTION]\nPACKAGE PUBLIC KEY=" + kit.PublicKey() + "\n" : "";
    Serve(c.run, package);
    fs::copy_file(dir_.File("signed.run.minisig"),
                  dir_.File(std::string("server/") + kPackageName + ".minisig"),
                  fs::copy_options::overwrite_existing);
    const auto before = productFiles();

    // The first run stages the files, the second installs them.
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      std::string output;
      EXPECT_EQ(RunUpgrade(c.run, &output), c.exitStatus) << output << Log();
      if (c.exitStatus == kExitInstallerFailed) {
        EXPECT_NE(output.find("升级包的签名验证失败，为了安全没有安装。"), std::string::npos)
            << output;
        EXPECT_EQ(productFiles(), before) << Log();
        EXPECT_EQ(kttest::ReadFile(Product("notes.txt.refused")), evil);
        EXPECT_NE(
            Log().find("[ERROR]: Program file('notes.txt') is refused, nothing of this update is "
                       "installed: the signature does not match the file."),
            std::string::npos)
            << Log();
        EXPECT_EQ(InstallerRecord(), "");
      }
    }
    if (c.exitStatus == kExitFinished) {
      for (const std::string& path : programFiles) {
        EXPECT_EQ(kttest::ReadFile(Product(path)),
                  kttest::ReadFile(dir_.File("program-files/" + path)))
            << path;
      }
    }
    // Without a key nothing is asked for beside the program files.
    const size_t signatureRequests = Count(DownloadRecord(), ".minisig");
    EXPECT_EQ(signatureRequests == 0, !c.key) << DownloadRecord();
    kttest::WriteFile(dir_.File("program-files/notes.txt"), notes);
    soap_.reset();
  }
}

}  // namespace
