/*
 * Checks that a host list read from a temporary live.conf limits which URLs CHostMng accepts, and
 * that each refusal writes an error log line naming the host. Each case builds its own folder and
 * host manager, so no case sees another's file.
 */
#include "http/host_mng.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kttest {
namespace {

TEST(HostMngTest, AllowsOnlyListedHosts) {
  struct Case {
    const char* names;  // "HOST OPTION" / "NAME"; nullptr: no live.conf at all
    const char* url;
    bool allowed;
  };
  for (const Case& c : {
           // No file and an empty NAME both allow any host. A listed name matches with or without
           // scheme and port, and spaces around comma-separated entries are dropped. Letter case
           // must match exactly, so D1 is refused.
           Case{nullptr, "http://anything.example.test/f", true},
           Case{"", "http://anything.example.test/f", true},
           Case{"d1.example.test,d2.example.test", "d2.example.test:8080/file?x=1", true},
           Case{"d1.example.test,d2.example.test", "http://d1.example.test/f", true},
           Case{"d1.example.test,d2.example.test", "http://d3.example.test/f", false},
           Case{"d1.example.test, d2.example.test ", "http://d2.example.test/f", true},
           Case{"d1.example.test", "http://D1.example.test/f", false},
       }) {
    SCOPED_TRACE(std::string(c.names ? c.names : "(no file)") + " " + c.url);
    TempDir dir;
    if (c.names != nullptr)
      WriteFile(dir.File("live.conf"), std::string("[HOST OPTION]\nNAME=") + c.names + "\n");
    CHostMng hosts{CLiveConf(dir.Path())};
    LogCapture log;
    EXPECT_EQ(hosts.IsSpecificHost(c.url), c.allowed);
    if (!c.allowed) {
      EXPECT_TRUE(log.Contains("[ERROR]: Host-'"));
    }
  }
}

TEST(HostMngTest, RefusalNamesTheHost) {
  TempDir dir;
  WriteFile(dir.File("live.conf"), "[HOST OPTION]\nNAME=d1.example.test\n");
  CHostMng hosts{CLiveConf(dir.Path())};
  LogCapture log;
  // The expected line holds the bare host d3.example.test, with the scheme, port 81 and path
  // stripped.
  EXPECT_FALSE(hosts.IsSpecificHost("http://d3.example.test:81/f"));
  EXPECT_TRUE(log.Contains("[ERROR]: Host-'d3.example.test' is not in specific host list."));
}

}  // namespace
}  // namespace kttest
