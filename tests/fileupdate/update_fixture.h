// What the program-file update tests share: a product folder and a server folder per
// test, the vendor simulator's basic service listing the server folder, its download
// server serving it, and a server-message handling that the test decides.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/server_message.h"
#include "fileupdate/file_update_service.h"
#include "tests/support/servers.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"

namespace kttest {

// Answers every server message with `answer`; remembers the messages.
class FakeMessageHandling : public IServerMessageHandler {
 public:
  bool answer = true;

  bool HandleConcurrently(const std::string& message, bool, std::string&) override { return Record(message); }
  bool Handle(const std::string& message) override { return Record(message); }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }

 private:
  bool Record(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back(message);
    return answer;
  }
  std::mutex lock_;
  std::vector<std::string> messages_;
};

class FileUpdateTest : public CommandLayerTest {
 protected:
  static constexpr const char* kVersionTo = "5.1.0.7";

  void SetUp() override;
  void TearDown() override;

  // A file of the server's list (relative path below the server folder).
  void ServerFile(const std::string& relative, const std::string& data);
  // A file in the product folder.
  void LocalFile(const std::string& relative, const std::string& data);
  std::string Local(const std::string& relative) const { return product_ + relative; }
  // Starts the download server on the server folder.
  void StartDownloads();
  // The requests the download server received, one line each.
  std::string DownloadRecord() const;
  std::string DownloadUrl(const std::string& path) const;
  // The "program_files" value listing the server folder; `extra` is more JSON members.
  std::string FolderSpec(const std::string& extra = "") const;
  // Starts the basic service with `scenario` as the only server.
  void Serve(const std::string& scenario);
  // Starts the service thread and waits for its end; true when the run succeeded.
  bool RunOnce();
  // The page numbers of the list requests, in order.
  std::vector<int> RequestedPages() const;
  // Writes a PE file with a version resource (make_pe.py).
  void MakePe(const std::string& path, const std::string& version, const std::string& payload);
  // Every file below `folder` with its content (relative path -> bytes).
  static std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& folder);

  std::string product_;
  std::string server_;
  std::string downloadRecord_;
  VendorSoapServer soap_;
  AnnouncedServer downloads_;
  FakeMessageHandling handling_;
};

}  // namespace kttest
