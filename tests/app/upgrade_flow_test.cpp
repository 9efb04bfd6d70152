// The whole upgrade through the real executable: a host (host-sim) starts a copy of
// KTLiveUpgrade whose live.conf points at the vendor simulator (SOAP services with the
// report endpoint) and whose download server serves the package and program files.
// Nobody sits at the terminal: the console front-end takes the safe answers.
#include "tests/app/upgrade_flow_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace upgrade_flow;  // NOLINT: the fixture and its helpers
namespace fs = std::filesystem;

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
  TerminalRun terminal;
  ASSERT_TRUE(terminal.Start(HostArgs(run), 40));
  EXPECT_EQ(terminal.Finish(), kExitFinished) << terminal.Output() << Log();
  const std::string& output = terminal.Output();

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
