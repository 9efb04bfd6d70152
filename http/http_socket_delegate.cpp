/*
 * When the socket prepares a request, ApplySystemProxy gives it the proxy and any proxy
 * credentials.
 */
#include "http/http_socket_delegate.h"

#include "http/proxy_use.h"

void CHttpSocketDelegate::OnPrepareRequest(CHttpSocket& socket) {
  ApplySystemProxy(&socket);
}
