#include "http/http_socket_delegate.h"

#include "http/system_proxy.h"

void CHttpSocketDelegate::OnPrepareRequest(CHttpSocket& socket) {
  ApplySystemProxy(&socket);
}
