// The socket's proxy hooks: every request takes the system proxy and the stored
// credentials, and a 407 leads to the one credential prompt for all threads.
#pragma once

#include "http/http_socket.h"

class CHttpSocketDelegate : public IHttpSocketDelegate {
 public:
  void OnPrepareRequest(CHttpSocket& socket) override;
  // 1 when the prompt produced credentials the proxy accepts (then applied), else 0.
  int OnProxyAuthRequired(CHttpSocket& socket) override;
};
