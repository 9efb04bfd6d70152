/*
 * Applies proxy settings to the HTTP paths straight from the proxy provider. A socket gets the
 * discovered system proxy and any stored credentials, a libcurl request gets only the credentials,
 * and a 407 goes to the provider's prompt.
 */
#include "http/system_proxy.h"

#include <curl/curl.h>

#include <string>

#include "common/proxy_provider.h"
#include "http/http_socket.h"

void ApplySystemProxy(CHttpSocket* socket) {
  if (socket == nullptr) return;
  std::string proxyText;
  if (ProxyProvider().FindSystemProxy(proxyText)) socket->SetProxyFromString(proxyText);
  std::string user;
  std::string password;
  ProxyProvider().GetStoredCredentials(user, password);
  // An empty user means none is stored, so no proxy credentials are set.
  if (!user.empty()) socket->SetProxyCredentials(user, password);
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
