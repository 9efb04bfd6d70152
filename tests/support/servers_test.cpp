/*
 * Checks the server helpers against real traffic: nginx over a temp folder must serve its one
 * file, and tinyproxy with credentials must refuse a proxied request with 407 when they are
 * missing and pass it with 200 when given. StatusLine speaks raw HTTP/1.0 over a plain socket and
 * keeps only the status line.
 */
#include "tests/support/servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kttest {
namespace {

// The first line of the answer to one request sent to 127.0.0.1:port.
std::string StatusLine(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    // Reads until a CRLF arrives or the server closes; when connect or write fails, the answer
    // stays empty.
    while (answer.find("\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof(buffer))) > 0) {
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // With no CRLF, npos keeps the whole answer.
  return answer.substr(0, answer.find("\r\n"));
}

TEST(ServersTest, NginxServesAFolderAndTinyproxyAsksForCredentials) {
  TempDir root;
  WriteFile(root.File("hello.txt"), "hello");
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path()));
  EXPECT_EQ(StatusLine(nginx.Port(), "GET /hello.txt HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK");

  TinyproxyServer proxy;
  ASSERT_TRUE(proxy.Start("user", "secret"));
  std::string target = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/hello.txt";
  // "HTTP/1.x " is 9 characters, so substr(9, 3) is the status code.
  EXPECT_EQ(StatusLine(proxy.Port(), "GET " + target + " HTTP/1.0\r\n\r\n").substr(9, 3), "407");
  // "user:secret" in Base64.
  EXPECT_EQ(StatusLine(proxy.Port(), "GET " + target +
                                         " HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n")
                .substr(9, 3),
            "200");
}

}  // namespace
}  // namespace kttest
