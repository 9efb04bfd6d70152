// Ranged reads from a download server over the socket client; the P2SP download
// task reads its blocks through it. Every open makes a new socket that follows the
// system proxy, on a kept connection to the server when one is idle.
#pragma once

#include <memory>
#include <string>

#include "http/http_session_base.h"
#include "http/http_socket.h"

class CHttpSessionOnHttpSock : public CHttpSessionBase {
 public:
  explicit CHttpSessionOnHttpSock(std::string url);
  ~CHttpSessionOnHttpSock() override;

  // Time limit of one receive on later sockets; 0 (the default) waits without limit.
  void SetReceiveTimeout(int milliseconds) { receiveTimeout_ = milliseconds; }
  // Time limit of the connect of later sockets, in seconds; 0 (the default) leaves it
  // to the system.
  void SetConnectTimeout(int seconds) { connectTimeout_ = seconds; }
  void SetStopFlag(const std::atomic<bool>* stop) override { stop_ = stop; }

 protected:
  bool Open(int64_t offset) override;
  int Receive(char* buffer, int length) override;
  void CloseBody() override;

 private:
  std::unique_ptr<CHttpSocket> socket_;
  int receiveTimeout_ = 0;
  int connectTimeout_ = 0;
  const std::atomic<bool>* stop_ = nullptr;
};
