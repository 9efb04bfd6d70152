/*
 * Holds the FileUpdateTest fixture shared by the update tests. SetUp builds a product folder and a
 * server folder under the temporary directory, points the service at the product folder, fixes
 * product id 42 and the target version, and routes server messages to handling_. StartDownloads
 * serves the server folder over HTTP while recording requests, Serve starts the simulated basic
 * service with a scenario, and FolderSpec builds the program-file list that serves the server
 * folder. TearDown stops the service, which destroys it, and resets all the global settings, so
 * each test starts from a new service.
 */
#include "tests/fileupdate/update_fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "common/launch_records.h"

namespace kttest {

void FileUpdateTest::SetUp() {
  CommandLayerTest::SetUp();
  product_ = dir_.File("product/");
  server_ = dir_.File("server/");
  downloadRecord_ = dir_.File("download.record");
  std::filesystem::create_directories(product_);
  std::filesystem::create_directories(server_);
  GlobalUpdateInfo().productId = 42;
  SetFieldText(GlobalUpdateInfo().versionTo, kVersionTo);
  // Messages from the server go to handling_, which records them and gives its answer back to the
  // service.
  ServerMessageSlot::Set(&handling_);
  CFileUpdateService::SetBaseDirectory(product_);
  // No key unless a test gives one: whatever live.conf lies beside the test program.
  CFileUpdateService::SetPublicKeyText("");
  // The target version must pass the four-part check, since that sets the product version that
  // names the update folder.
  ASSERT_TRUE(CFileUpdateService::IsNewServiceUsable(kVersionTo));
}

void FileUpdateTest::TearDown() {
  CFileUpdateService& service = CFileUpdateService::GetService();
  // StopService destroys the service, so the next test gets a fresh one from GetService.
  EXPECT_TRUE(service.StopService());
  CFileUpdateService::SetBaseDirectory("");
  // nullopt drops the key override, unlike the empty text SetUp sets so that no live.conf key is
  // used.
  CFileUpdateService::SetPublicKeyText(std::nullopt);
  ServerMessageSlot::Set(nullptr);
  CommandLayerTest::TearDown();
}

void FileUpdateTest::ServerFile(const std::string& relative, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(server_ + relative).parent_path());
  WriteFile(server_ + relative, data);
}

void FileUpdateTest::LocalFile(const std::string& relative, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(product_ + relative).parent_path());
  WriteFile(product_ + relative, data);
}

void FileUpdateTest::StartDownloads() {
  ASSERT_TRUE(
      downloads_.Start(kPython, {std::string(KT_VENDOR_SIM_DIR) + "/download_server.py", "--port",
                                 "0", "--root", server_, "--record", downloadRecord_}));
  ASSERT_TRUE(WaitForPort(downloads_.Port()));
}

std::string FileUpdateTest::DownloadRecord() const {
  return ReadFile(downloadRecord_);
}

std::string FileUpdateTest::DownloadUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(downloads_.Port()) + "/" + path;
}

std::string FileUpdateTest::FolderSpec(const std::string& extra) const {
  return R"({"folder": ")" + server_ + R"(", "url_prefixes": [")" + DownloadUrl("") +
         R"("], "sub_product_version": 7)" + (extra.empty() ? "" : ", " + extra) + "}";
}

void FileUpdateTest::Serve(const std::string& scenario) {
  ASSERT_TRUE(soap_.Start(scenario));
  UseServers({soap_.Host()});
}

bool FileUpdateTest::RunOnce() {
  CFileUpdateService& service = CFileUpdateService::GetService();
  if (!service.StartService()) return false;
  // A run that does not end within 90 s counts as failed; otherwise the result is the service's
  // own Succeeded.
  if (!service.WaitForExit(std::chrono::seconds(90))) return false;
  return service.Succeeded();
}

std::vector<int> FileUpdateTest::RequestedPages() const {
  std::vector<int> pages;
  // Finds a pageNumber pair such as ["pageNumber", "3"] in each request in the order sent;
  // requests without one add nothing.
  const std::regex page(R"re(\["pageNumber",\s*"(\d+)"\])re");
  for (const std::string& record : soap_.Records()) {
    std::smatch match;
    if (std::regex_search(record, match, page)) pages.push_back(std::stoi(match[1]));
  }
  return pages;
}

void FileUpdateTest::MakePe(const std::string& path, const std::string& version, const std::string& payload) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ChildProcess maker;
  ASSERT_TRUE(maker.Start(kPython, {kPython, KT_MAKE_PE, path, version, payload}));
  ASSERT_EQ(maker.Wait(), 0);
}

std::vector<std::pair<std::string, std::string>> FileUpdateTest::Snapshot(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string relative = std::filesystem::relative(entry.path(), folder).string();
    // A link is recorded by its target and not followed, so a change behind a link shows as a
    // changed target only.
    if (entry.is_symlink()) {
      files.emplace_back(relative, "-> " + std::filesystem::read_symlink(entry.path()).string());
    } else if (entry.is_regular_file()) {
      files.emplace_back(relative, ReadFile(entry.path().string()));
    } else {
      // Folders are recorded with a trailing slash and no content, so an added empty folder also
      // changes the snapshot.
      files.emplace_back(relative + "/", "");
    }
  }
  // Sorting makes two snapshots equal whatever order the directory listing gives.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kttest
