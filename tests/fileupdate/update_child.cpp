// The other updater process of the program-file update tests.
//
//   run PRODUCT_FOLDER SOAP_HOST VERSION_TO [STOP_AFTER]
//       runs the service on PRODUCT_FOLDER against the basic service at SOAP_HOST and
//       prints "started" once the thread runs. Without STOP_AFTER it waits for the end
//       and prints "done <succeeded> <list state> <finished>"; with it, it stops the
//       service as soon as STOP_AFTER staged copies exist and prints "stopped <answer>".
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/launch_records.h"
#include "fileupdate/file_update_service.h"
#include "webservice/soap_server_mgr.h"

namespace {

class OneServer : public ISoapServerConf {
 public:
  explicit OneServer(std::string host) : host_(std::move(host)) {}
  void GetServerList(std::vector<std::string>& servers) override { servers = {host_}; }
  std::string ReadValidServer() override { return ""; }
  bool SaveValidServer(const std::string&) override { return true; }

 private:
  std::string host_;
};

// Staged copies are named by their 32-digit MD5 text.
int StagedCount(const std::string& folder) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().filename().string().size() == 32) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() != 4 && args.size() != 5) || args[0] != "run") {
    std::cerr << "usage: run PRODUCT_FOLDER SOAP_HOST VERSION_TO [STOP_AFTER]\n";
    return 2;
  }
  GlobalUpdateInfo().productId = 42;
  SetFieldText(GlobalUpdateInfo().versionTo, args[3]);
  CSoapServerMgr::Instance().Init(std::make_unique<OneServer>(args[2]));
  CFileUpdateService::SetBaseDirectory(args[1]);
  CFileUpdateService::IsNewServiceUsable(args[3]);
  CFileUpdateService& service = CFileUpdateService::GetService();
  if (!service.StartService()) return 1;
  std::cout << "started" << std::endl;
  if (args.size() == 5) {
    const int stopAfter = std::stoi(args[4]);
    const std::string staged = service.UpdateDirectory();
    while (StagedCount(staged) < stopAfter && !service.WaitForExit(std::chrono::milliseconds(10))) {
    }
    bool stopped = service.StopService();
    std::cout << "stopped " << stopped << std::endl;
    return 0;
  }
  service.WaitForExit(std::chrono::minutes(2));
  std::cout << "done " << service.Succeeded() << " " << service.ListState() << " " << service.Finished()
            << std::endl;
  service.StopService();
  return 0;
}
