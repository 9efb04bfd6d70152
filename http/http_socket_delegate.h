// The socket's proxy hook: every request takes the system proxy and the stored
// credentials (again after the credential prompt).
#pragma once

#include "http/http_socket.h"

class CHttpSocketDelegate : public IHttpSocketDelegate {
 public:
  void OnPrepareRequest(CHttpSocket& socket) override;
};
