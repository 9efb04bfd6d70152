// Where the HTTP paths take the proxy from: the process's proxy provider
// (common/proxy_provider.h), which the proxy room installs. Every request applies it
// here, and a proxy's demand for credentials goes to the provider's one prompt.
#pragma once

class CHttpSocket;
typedef void CURL;  // the libcurl easy handle, as <curl/curl.h> declares it

// Gives `socket` the system's proxy, when one is found, and the stored proxy
// credentials, when a user is stored. A null socket is ignored.
void ApplySystemProxy(CHttpSocket* socket);

// Sets the stored proxy user and password on a libcurl request when a user is stored.
void ApplyStoredCredentialsToRequest(CURL* request);

// Asks once for all threads; true when the user gave credentials the proxy accepts
// (they are then the stored ones).
bool HandleProxyAuthRequest();
