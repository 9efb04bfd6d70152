// The one URL parser of the program: "scheme://[user[:password]@]host[:port][/object]".
#pragma once

#include <cstdint>
#include <string>

struct ParsedUrl {
  std::string scheme;  // lower case: "http", "https", "ftp", ...
  std::string user;
  std::string password;
  std::string host;    // without port; an IPv6 literal keeps its brackets
  uint16_t port = 0;   // the scheme's default when none is written (80 for http)
  std::string object;  // path with query, always starting with "/"
};

// False when the text has no "scheme://" or no host, or a port that is not a number
// from 1 to 65535.
bool ParseUrl(const std::string& url, ParsedUrl& out);
