// Real servers on loopback for network tests: any program that announces its port,
// nginx serving a folder, and tinyproxy with Basic authentication. Each runs on a
// port of its own (picked by the kernel) and stops with its object.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace kttest {

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
int FindFreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs = 10000);

// Debian's python3 (the simulator uses its standard library only).
inline constexpr const char* kPython = "/usr/bin/python3";

// A server program that writes "listening on 127.0.0.1:<port>" as its first line.
class AnnouncedServer {
 public:
  bool Start(const std::string& program, const std::vector<std::string>& args);
  int Port() const { return port_; }
  ChildProcess& Process() { return process_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

class NginxServer {
 public:
  // Serves `root` on a free port; `extraServerConfig` goes into the server block.
  bool Start(const std::string& root, const std::string& extraServerConfig = "");
  ~NginxServer();
  int Port() const { return port_; }
  std::string AccessLog() const;
  // One answer as nginx logged it: on which connection (nginx's serial number), the
  // how-manieth request on it, whether its TLS session was resumed (a new TLS
  // connection that skipped the full handshake), the status, the request line and
  // the Range header ("-" when none).
  struct Answer {
    long connection = 0;
    int onConnection = 0;
    bool tlsResumed = false;
    int status = 0;
    std::string request;
    std::string range;
    // How many connections `answers` came over.
    static size_t Connections(const std::vector<Answer>& answers);
  };
  // Every answer so far; nginx writes the line once the answer has gone out.
  std::vector<Answer> Answers() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

class TinyproxyServer {
 public:
  // With an empty user the proxy asks for no credentials.
  bool Start(const std::string& user = "", const std::string& password = "");
  ~TinyproxyServer();
  int Port() const { return port_; }
  // The proxy's log: a line "Request (file descriptor N): GET http://..." for every
  // request it was asked to forward.
  std::string Log() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace kttest
