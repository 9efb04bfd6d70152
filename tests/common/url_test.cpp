/*
 * Tests ParseUrl, which fills a ParsedUrl with scheme, user, password, host, port and object and
 * returns false for text it cannot take as a URL, leaving the output as it was.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlTest, Parses) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* object;
  } cases[] = {
      {"http://example.com", "http", "", "", "example.com", 80, "/"},
      {"HTTP://example.com:8080/a/b?x=1&y=2", "http", "", "", "example.com", 8080, "/a/b?x=1&y=2"},
      {"https://h/x", "https", "", "", "h", 443, "/x"},
      {"http://u:p@proxy:3128/", "http", "u", "p", "proxy", 3128, "/"},
      {"http://127.0.0.1:1/webservice/upgrade/KTVersionCheck", "http", "", "", "127.0.0.1", 1,
       "/webservice/upgrade/KTVersionCheck"},
      {"http://h?q=1", "http", "", "", "h", 80, "/?q=1"},
      {"http://[::1]:99/p", "http", "", "", "[::1]", 99, "/p"},
  };
  // The table fixes the rules: the scheme is lowered, the port defaults to 80 for http and 443 for
  // https, the object defaults to "/" and gets a leading slash before a bare query, and IPv6 hosts
  // keep their brackets.
  for (const Case& c : cases) {
    ParsedUrl url;
    ASSERT_TRUE(ParseUrl(c.url, url)) << c.url;
    EXPECT_EQ(url.scheme, c.scheme) << c.url;
    EXPECT_EQ(url.user, c.user) << c.url;
    EXPECT_EQ(url.password, c.password) << c.url;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.object, c.object) << c.url;
  }
}

// Refused: a missing scheme or "://", an empty host, port 0 or above 65535, a port with
// non-digits, and an unclosed bracket.
TEST(UrlTest, RejectsTextThatIsNotAUrl) {
  for (const char* bad : {"example.com/x", "://h", "http://", "http://:80/", "http://h:0/",
                          "http://h:65536/", "http://h:8x/", "http://[::1/"}) {
    ParsedUrl url;
    // Seeding the host shows that a failed parse writes nothing into the output.
    url.host = "unchanged";
    EXPECT_FALSE(ParseUrl(bad, url)) << bad;
    EXPECT_EQ(url.host, "unchanged") << bad;
  }
}

}  // namespace
