/*
 * Starts outside servers as ChildProcess instances and learns their ports. nginx and tinyproxy get
 * a port from FindFreePort, written into a config file inside their own TempDir, and WaitForPort
 * confirms they accept; AnnouncedServer instead reads the port from the program's first output
 * line. Logs are read back from the same TempDir, and each destructor signals the process, then
 * reaps it, killing it when it is not gone within 5 s.
 */
#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <chrono>
#include <algorithm>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kttest {

int FindFreePort() {
  // Returns 0 on any failure. Port 0 lets the kernel pick; closing the socket frees the port
  // again, so another process may take it before the server binds.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh socket for each try, retried every 20 ms until the deadline.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool AnnouncedServer::Start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!process_.Start(program, argv)) return false;
  auto line = process_.ReadLine(20000);
  const std::string prefix = "listening on 127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0) return false;
  port_ = std::stoi(line->substr(prefix.size()));
  return port_ > 0;
}

bool NginxServer::Start(const std::string& root, const std::string& extraServerConfig) {
  port_ = FindFreePort();
  const std::string& p = dir_.Path();
  // Run as root, nginx would move its workers to another user; this line keeps them root. All temp
  // paths and logs point into the TempDir, so nginx writes nowhere else.
  std::string conf = (::geteuid() == 0 ? "user root;\n" : "") + std::string(
      "worker_processes 1;\n"
      "error_log ") + p + "error.log;\n"
      "pid " + p + "nginx.pid;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  access_log " + p + "access.log;\n"
      "  log_format counted '$connection $connection_requests $ssl_session_reused "
      "$status \"$request\" $http_range';\n"
      "  access_log " + p + "counted.log counted;\n"
      "  client_body_temp_path " + p + "body;\n"
      "  proxy_temp_path " + p + "proxy;\n"
      "  fastcgi_temp_path " + p + "fastcgi;\n"
      "  uwsgi_temp_path " + p + "uwsgi;\n"
      "  scgi_temp_path " + p + "scgi;\n"
      "  default_type application/octet-stream;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
      "    root " + root + ";\n" + extraServerConfig +
      "  }\n"
      "}\n";
  WriteFile(p + "nginx.conf", conf);
  if (!process_.Start("/usr/sbin/nginx",
                      {"nginx", "-p", p, "-c", p + "nginx.conf", "-g", "daemon off;"})) {
    return false;
  }
  return WaitForPort(port_);
}

NginxServer::~NginxServer() {
  if (process_.Pid() > 0) {
    ::kill(process_.Pid(), SIGQUIT);  // graceful: the master takes its workers along
    // Not gone within 5 s: SIGKILL.
    if (process_.Wait(5000) < 0) process_.Kill();
  }
}

std::string NginxServer::AccessLog() const { return ReadFile(dir_.Path() + "access.log"); }

std::vector<NginxServer::Answer> NginxServer::Answers() const {
  std::vector<Answer> answers;
  std::istringstream lines(ReadFile(dir_.Path() + "counted.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Answer answer;
    std::string reused;
    // $ssl_session_reused logs "r" for a resumed session; anything else counts as not resumed.
    fields >> answer.connection >> answer.onConnection >> reused >> answer.status;
    answer.tlsResumed = reused == "r";
    const size_t quote = line.find('"');
    const size_t end = line.rfind('"');
    if (quote != std::string::npos && end > quote) {
      answer.request = line.substr(quote + 1, end - quote - 1);
      // The range starts two characters after the closing quote: `12 1 . 206 "GET /a HTTP/1.1"
      // bytes=0-9` gives request "GET /a HTTP/1.1" and range "bytes=0-9"; std::min gives an empty
      // range when the quote ends the line.
      answer.range = line.substr(std::min(line.size(), end + 2));
    }
    answers.push_back(answer);
  }
  return answers;
}

size_t NginxServer::Answer::Connections(const std::vector<Answer>& answers) {
  std::set<long> seen;
  // Distinct serials only: answers on connections 1, 1 and 2 give 2.
  for (const Answer& answer : answers) seen.insert(answer.connection);
  return seen.size();
}

bool TinyproxyServer::Start(const std::string& user, const std::string& password) {
  port_ = FindFreePort();
  std::string conf = "Port " + std::to_string(port_) +
                     "\n"
                     "Listen 127.0.0.1\n"
                     "Timeout 60\n"
                     "MaxClients 50\n"
                     "Allow 127.0.0.1\n"
                     "LogLevel Connect\n"
                     "LogFile \"" + dir_.Path() + "tinyproxy.log\"\n"
                     "DisableViaHeader Yes\n";
  // Without a user no BasicAuth line is written; with one, requests lacking the credentials are
  // refused.
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  WriteFile(dir_.Path() + "tinyproxy.conf", conf);
  if (!process_.Start("/usr/bin/tinyproxy",
                      {"tinyproxy", "-d", "-c", dir_.Path() + "tinyproxy.conf"})) {
    return false;
  }
  return WaitForPort(port_);
}

std::string TinyproxyServer::Log() const {
  return ReadFile(dir_.Path() + "tinyproxy.log");
}

TinyproxyServer::~TinyproxyServer() {
  if (process_.Pid() > 0) {
    ::kill(process_.Pid(), SIGTERM);
    if (process_.Wait(5000) < 0) process_.Kill();
  }
}

}  // namespace kttest
