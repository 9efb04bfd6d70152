/*
 * Checks CompareVersion, which gives the order of a server version against a local one; each case
 * states the order the server version should have.
 */
#include "fileupdate/version_compare.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* server;
  const char* local;
  VersionOrder order;
};

TEST(VersionCompareTest, ComparesNumberByNumber) {
  // Numbers compare as integers, so 1.10 beats 1.9. When the shared numbers match, the longer
  // version is newer. The x case is expected to count like 0.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", VersionOrder::kSame},   {"1.2.3.5", "1.2.3.4", VersionOrder::kNewer},
      {"1.2.3.4", "1.2.3.5", VersionOrder::kOlder},  {"1.10.0.0", "1.9.0.0", VersionOrder::kNewer},
      {"3.1.4.9", "3.1.4.15", VersionOrder::kOlder}, {"2", "1.9.9.9", VersionOrder::kNewer},
      {"1.2", "1.2.0", VersionOrder::kOlder},        {"1.2.0", "1.2", VersionOrder::kNewer},
      {"", "", VersionOrder::kSame},                 {"x.1", "0.1", VersionOrder::kSame},
      {"99999999999999999999", "1", VersionOrder::kNewer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.server, c.local), c.order) << c.server << " vs " << c.local;
  }
}

}  // namespace
