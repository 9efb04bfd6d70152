/*
 * Runs the vendor simulator's SOAP server as a Python child process for one test. The scenario
 * file and the request record both live in the object's temporary directory, and Records reads the
 * record back from there.
 */
#include "tests/webservice/vendor_soap_server.h"

#include <sstream>

namespace kttest {

bool VendorSoapServer::Start(const std::string& scenario, const std::vector<std::string>& extraArgs) {
  WriteFile(dir_.File("scenario.json"), scenario);
  std::vector<std::string> args = {std::string(KT_VENDOR_SIM_DIR) + "/soap_server.py", "--port", "0", "--scenario",
                                   dir_.File("scenario.json"), "--record", dir_.File("record.jsonl")};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return server_.Start(kPython, args);
}

std::vector<std::string> VendorSoapServer::Records() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_.File("record.jsonl")));
  // Blank lines are dropped, so a final newline adds no empty record.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string ClosedHost() { return "127.0.0.1:" + std::to_string(FindFreePort()); }

}  // namespace kttest
