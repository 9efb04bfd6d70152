/*
 * Connects the HTTP paths to the process's proxy settings. A socket takes its route and
 * credentials from CNetRequest::Proxy, a libcurl request takes only the provider's stored
 * credentials, and a 407 goes to the provider's prompt.
 */
#include "http/proxy_use.h"

#include <curl/curl.h>

#include <string>

#include "common/net_request.h"
#include "common/proxy_provider.h"
#include "http/http_socket.h"

void ApplySystemProxy(CHttpSocket* socket) {
  if (socket == nullptr) return;
  const ProxyRoute route = CNetRequest::Proxy();
  if (route.use) socket->SetProxyFromString(route.text);
  if (!route.user.empty()) socket->SetProxyCredentials(route.user, route.password);
}

void ApplyStoredCredentialsToRequest(CURL* request) {
  if (request == nullptr) return;
  std::string user;
  std::string password;
  ProxyProvider().GetStoredCredentials(user, password);
  if (user.empty()) return;
  curl_easy_setopt(request, CURLOPT_PROXYUSERNAME, user.c_str());
  curl_easy_setopt(request, CURLOPT_PROXYPASSWORD, password.c_str());
}

bool HandleProxyAuthRequest() {
  return ProxyProvider().HandleProxyAuthRequest();
}
