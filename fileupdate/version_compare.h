// The order of two dotted decimal version texts ("2.10.0.3"), as the program-file
// list compares a server's version with a local file's.
#pragma once

#include <string>

enum class VersionOrder {
  kOlder = -1,  // the server's version is lower: keep the local file
  kSame = 0,
  kNewer = 1,
};

// Compares number by number from the left. When one text runs out of numbers first
// (all numbers so far equal), the shorter one is the older. A part that is not a
// number counts as 0.
VersionOrder CompareVersion(const std::string& server, const std::string& local);
