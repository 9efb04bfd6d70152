// Two real updaters of one package, each started as a host starts it, each with its
// own product folder, private folders and services: the first downloads from the
// server and then installs, the second is refused by every download server and must
// get the whole package from the first. Nothing announces anything by hand: what the
// second finds is what the first updater told the rendezvous server by itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "common/md5.h"
#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageName = "studio-setup.run";
constexpr int kBlockSize = 64 * 1024;
// Enough blocks that the last ones are committed in the task's last seconds.
constexpr size_t kPackageSize = 48 * kBlockSize - 777;
constexpr const char* kPassword = "peer-password";
constexpr int kExitFinished = 0;

// An installer that records its run once `release` exists (it gives up after a
// minute, so nothing is left behind when a test fails). While it waits, the updater
// that started it is in its install step and still running.
std::string MakeWaitingPackage(const std::string& release, const std::string& record, unsigned seed) {
  std::string script = "#!/bin/sh\ni=0\nwhile [ ! -e '" + release +
                       "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                       "echo \"installed $1\" >> '" + record + "'\nexit 0\n";
  std::mt19937 random(seed);
  while (script.size() < kPackageSize) script.push_back(static_cast<char>(random() & 0xff));
  script.resize(kPackageSize);
  return script;
}

std::string UniqueProduct() {
  static std::atomic<int> counter{0};
  return std::to_string(400000 + (::getpid() % 50000) * 10 + counter++);
}

// One machine: its product folder, private folders, SOAP service and host.
class Machine {
 public:
  Machine(const kttest::TempDir& dir, const std::string& name) : root_(dir.File(name) + "/") {
    for (const char* folder : {"product", "temp", "config"}) fs::create_directories(root_ + folder);
    fs::copy_file(KT_UPDATER, Product("KTLiveUpgrade"));
  }

  std::string Product(const std::string& name) const { return root_ + "product/" + name; }
  std::string File(const std::string& name) const { return root_ + name; }
  std::string Delivery() const { return root_ + "temp/Kaltosoft Upgrade/" + kPackageName; }
  std::string Log() const { return kttest::ReadFile(Product("log4c.log")); }
  std::string InstallerRecord() const { return kttest::ReadFile(File("installer.record")); }

  // Its services answer with `downloadUrl` as the only download server.
  bool Serve(const std::string& packagePath, const std::string& downloadUrl, const std::string& programFiles,
             const std::string& filesUrl, int rendezvousPort) {
    const std::string scenario = R"({
      "accounts": {"peer": ")" + MD5OfText(kPassword) + R"("},
      "session": {"required": true},
      "resources": true,
      "answers": {
        "getKTUpgradeFileInfo": {"return": {"blocksInfo": {"$block_info": {"file": ")" + packagePath +
                                 R"(", "block_size": )" + std::to_string(kBlockSize) + R"(}}, "fileType": 0}},
        "getVersionDownloadURLList": {"return": [")" + downloadUrl + R"("]}
      },
      "program_files": {"folder": ")" + programFiles + R"(", "url_prefixes": [")" + filesUrl + R"("],
                        "sub_product_version": 12, "default_version": "3.3.0.12"}
    })";
    kttest::WriteFile(File("scenario.json"), scenario);
    if (!soap_.Start(kttest::kPython, {KT_SOAP_SERVER, "--port", "0", "--scenario", File("scenario.json"),
                                       "--record", File("soap.record")})) {
      return false;
    }
    kttest::WriteFile(Product("live.conf"), "[SERVER OPTION]\nZAVOZO SERVER=127.0.0.1:" +
                                                std::to_string(soap_.Port()) +
                                                "\nZAVOZO BACKUP=\nP2P SERVER=127.0.0.1:" +
                                                std::to_string(rendezvousPort) +
                                                "\n[PRODUCT OPTION]\nPRODUCT APP=kalto-studio\n");
    return true;
  }

  // Starts the updater through the host, with this machine's private folders.
  bool Start() {
    kttest::ScopedEnv config("XDG_CONFIG_HOME", (root_ + "config").c_str());
    kttest::ScopedEnv temp("TMPDIR", (root_ + "temp").c_str());
    kttest::ScopedEnv frontEnd("KT_FRONTEND", "console");
    if (!host_.Start(KT_HOST_SIM, {KT_HOST_SIM, "--updater", Product("KTLiveUpgrade"), "--host-exe", "kalto-studio",
                                   "--kind", "1", "--product-id", UniqueProduct(), "--product-name", "Kalto Studio",
                                   "--version-from", "3.2", "--version-to", "3.3.0.12", "--package-name",
                                   kPackageName, "--package-size", std::to_string(kPackageSize), "--user", "peer",
                                   "--password", kPassword, "--lock-number", "LN-9"})) {
      return false;
    }
    host_.CloseStdin();
    // The output is read on a thread of its own, so a full pipe never holds it up.
    reader_ = std::thread([this] {
      while (auto line = host_.ReadLine(120000)) output_ += *line + "\n";
    });
    return true;
  }

  // Waits until the whole package has been delivered for the installer.
  bool WaitForDelivery(int seconds) const {
    for (int i = 0; i < seconds * 20; ++i) {
      std::error_code error;
      if (fs::file_size(Delivery(), error) == kPackageSize && !error) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int Finish() {
    const int status = host_.Wait(60000);
    if (reader_.joinable()) reader_.join();
    return status;
  }

  ~Machine() {
    host_.Kill();
    if (reader_.joinable()) reader_.join();
  }

  const std::string& Output() const { return output_; }

 private:
  std::string root_;
  kttest::AnnouncedServer soap_;
  kttest::ChildProcess host_;
  std::thread reader_;
  std::string output_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UpgradePeerTest, RefusedUpdaterGetsThePackageFromAnUpdaterThatFinished) {
  kttest::TempDir dir;
  // The package comes with program files (mode 0): the updater waits for its installer.
  fs::create_directories(dir.File("program-files/bin"));
  kttest::WriteFile(dir.File("program-files/bin/solver"), "#!/bin/sh\necho solver 12\n");
  fs::create_directories(dir.File("server"));
  fs::copy(dir.File("program-files"), dir.File("server/files"), fs::copy_options::recursive);
  kttest::AnnouncedServer download, rendezvous;
  ASSERT_TRUE(download.Start(kttest::kPython, {KT_DOWNLOAD_SERVER, "--port", "0", "--root", dir.File("server"),
                                               "--record", dir.File("download.record")}));
  ASSERT_TRUE(rendezvous.Start(kttest::kPython, {KT_RENDEZVOUS_SERVER, "--host", "127.0.0.1", "--port", "0",
                                                 "--record", dir.File("rendezvous.record")}));
  Machine first(dir, "first"), second(dir, "second");
  const std::string package =
      MakeWaitingPackage(dir.File("release"), dir.File("installer.record"), 5);
  kttest::WriteFile(dir.File("server/") + kPackageName, package);
  const std::string url = "http://127.0.0.1:" + std::to_string(download.Port()) + "/" + kPackageName;
  const std::string filesUrl = "http://127.0.0.1:" + std::to_string(download.Port()) + "/files/";
  ASSERT_TRUE(first.Serve(dir.File("server/") + kPackageName, url, dir.File("program-files"), filesUrl,
                          rendezvous.Port()));
  // The second machine's only package server refuses every request.
  ASSERT_TRUE(second.Serve(dir.File("server/") + kPackageName, url + "?status=403", dir.File("program-files"),
                           filesUrl, rendezvous.Port()));

  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.WaitForDelivery(60)) << first.Log();
  // The first updater now waits for its installer: still running, still a peer.
  ASSERT_TRUE(second.Start());
  const bool delivered = second.WaitForDelivery(60);
  kttest::WriteFile(dir.File("release"), "");
  EXPECT_EQ(first.Finish(), kExitFinished) << first.Output() << first.Log();
  EXPECT_EQ(second.Finish(), kExitFinished) << second.Output() << second.Log();
  ASSERT_TRUE(delivered) << second.Log();

  EXPECT_EQ(MD5OfFile(first.Delivery()), MD5OfText(package));
  EXPECT_EQ(MD5OfFile(second.Delivery()), MD5OfText(package));
  // Every package byte the server sent went to the first machine: the second's
  // requests were all refused.
  const std::string record = kttest::ReadFile(dir.File("download.record"));
  EXPECT_GT(Count(record, std::string("GET /") + kPackageName + "?status=403"), 0u) << record;
  // Each installer ran once, and only after its package was whole.
  for (int i = 0; i < 100 && Count(kttest::ReadFile(dir.File("installer.record")), "installed") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string installed = kttest::ReadFile(dir.File("installer.record"));
  EXPECT_EQ(Count(installed, "installed path<" + first.Product("") + ">"), 1u) << installed;
  EXPECT_EQ(Count(installed, "installed path<" + second.Product("") + ">"), 1u) << installed;
}

}  // namespace
