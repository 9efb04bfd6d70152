#include "http/http_socket_delegate.h"

#include "http/system_proxy.h"

void CHttpSocketDelegate::OnPrepareRequest(CHttpSocket& socket) {
  ApplySystemProxy(&socket);
}

int CHttpSocketDelegate::OnProxyAuthRequired(CHttpSocket& socket) {
  if (!HandleProxyAuthRequest()) return 0;
  ApplySystemProxy(&socket);
  return 1;
}
