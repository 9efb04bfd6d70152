// The system proxy and the stored proxy credentials applied to the HTTP paths, and the
// one prompt for all threads after a proxy answered 407. Discovery and the prompt
// itself are the proxy provider's (common/proxy_provider.h); without one installed,
// requests go direct and a 407 is never answered.
#pragma once

class CHttpSocket;
typedef void CURL;  // the libcurl easy handle, as <curl/curl.h> declares it

// Gives `socket` the system's proxy, when one is found, and the stored proxy
// credentials, when a user is stored. A null socket is ignored.
void ApplySystemProxy(CHttpSocket* socket);

// Sets the stored proxy user and password on a request of the system internet
// library when a user is stored.
void ApplyStoredCredentialsToRequest(CURL* request);

// Asks once for all threads; true when the user gave credentials the proxy accepts
// (they are then the stored ones).
bool HandleProxyAuthRequest();
