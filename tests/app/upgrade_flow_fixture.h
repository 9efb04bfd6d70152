// The fixture of the tests that run the whole upgrade through the real executable:
// a host (host-sim) starts a copy of KTLiveUpgrade whose live.conf points at the vendor
// simulator and whose download server serves the package and program files.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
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
#include "tests/support/eventually.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_kit.h"

namespace upgrade_flow {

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

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A package whose installer appends "<tag> <argument>" to `record`, padded with
// random bytes (after the script has ended) to `size`.
inline std::string MakePackage(const std::string& record, const std::string& tag, size_t size, unsigned seed) {
  std::string script = "#!/bin/sh\necho \"" + tag + " $1\" >> '" + record + "'\nexit 0\n";
  std::mt19937 random(seed);
  while (script.size() < size) script.push_back(static_cast<char>(random() & 0xff));
  script.resize(size);
  return script;
}

// The pid of the process running `exe` (by its path), 0 when none.
inline int FindProcessOf(const std::string& exe) {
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

// The host product started on a terminal of its own (the updater inherits it): what
// the updater writes there is read, and what the user types is written to it.
class TerminalRun {
 public:
  ~TerminalRun() {
    if (terminal_ >= 0) ::close(terminal_);
    if (child_ > 0 && !reaped_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // Starts the program `args` names (host-sim) on a terminal `columns` wide.
  bool Start(const std::vector<std::string>& args, unsigned short columns = 120) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    child_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (child_ < 0) return false;
    if (child_ == 0) {
      std::vector<char*> argv;
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(KT_HOST_SIM, argv.data());
      _exit(127);
    }
    return true;
  }

  // Reads until `text` has been written (true) or `timeoutMs` passed or the terminal
  // closed (false).
  bool ReadUntil(const std::string& text, int timeoutMs) {
    return kttest::Eventually([&] {
      ReadAvailable(50);
      return output_.find(text, searchFrom_) != std::string::npos;
    }, timeoutMs);
  }

  // Types `text`; what was written before it is not searched again.
  void Type(const std::string& text) {
    searchFrom_ = output_.size();
    EXPECT_EQ(::write(terminal_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads to the end and returns the host's exit status (the updater's), or -1.
  int Finish() {
    kttest::Eventually([&] { return !ReadAvailable(50); }, 60000);
    int status = 0;
    if (::waitpid(child_, &status, 0) != child_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& Output() const { return output_; }

 private:
  // Reads what is there within `waitMs`; false once the terminal is closed.
  bool ReadAvailable(int waitMs) {
    pollfd input{terminal_, POLLIN, 0};
    if (::poll(&input, 1, waitMs) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(terminal_, buffer, sizeof(buffer));
    if (n > 0) {
      output_.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && errno == EINTR;  // EIO once the last process on it has gone
  }

  pid_t child_ = -1;
  int terminal_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t searchFrom_ = 0;
};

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
inline UpgradeRun With(const std::function<void(UpgradeRun&)>& change) {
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

}  // namespace upgrade_flow
