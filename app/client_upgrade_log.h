// One entry of the download report: which account on which machine downloaded which
// upgrade of which product. Every text is UTF-8, as the report carries it.
#pragma once

#include <cstdint>
#include <string>

struct ClientUpgradeLog {
  std::string username;      // account name; empty without an account record
  std::string platform;      // the launch argument, "%d"
  std::string hardwarecode;  // the machine code
  int32_t productid = 0;
  std::string versionfrom;  // normalised
  std::string versionto;    // normalised
  std::string filename;     // the package's local file name
};

// A version of four or more dot-separated pieces loses its last piece ("2.1.0.5"
// gives "2.1.0"); any other text is kept as it is.
std::string NormalizeReportVersion(const std::string& version);

// The entry for the package `packageFileName` (local code page) from the launch
// records, the launch arguments and this computer's machine code.
ClientUpgradeLog MakeClientUpgradeLog(const std::string& packageFileName);
