// The vendor simulator's SOAP services for one test: started with a scenario on a
// port of its own, stopped with the object. Its record holds one JSON line per request.
#pragma once

#include <string>
#include <vector>

#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace kttest {

class VendorSoapServer {
 public:
  // `scenario` is the scenario file's JSON text; `extraArgs` go to the server as they
  // stand (--tls-cert and --tls-key make it serve https).
  bool Start(const std::string& scenario = "{}", const std::vector<std::string>& extraArgs = {});
  int Port() const { return server_.Port(); }
  // "127.0.0.1:<port>", a host entry of the server list.
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  // The recorded requests, oldest first.
  std::vector<std::string> Records() const;

 private:
  TempDir dir_;
  AnnouncedServer server_;
};

// A host entry on which nothing listens.
std::string ClosedHost();

}  // namespace kttest
