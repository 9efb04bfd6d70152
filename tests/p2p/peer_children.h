// Running p2p_peer_child processes for the wiring and NAT tests: a package on disk with
// its block description, the children's command lines and their result lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace kttest {

// A package of `size` reproducible bytes in `folder` ("pkg.bin") and its block
// description ("pkg.xml", so the children name the download "pkg").
struct TestPackage {
  std::string bytes;
  std::string binaryPath;
  std::string descriptionPath;
  static TestPackage Make(const std::string& folder, size_t size, int64_t blockSize);
};

// What a child printed when its download ended.
struct PeerChildResult {
  int taskResult = 0;
  int64_t p2pBytes = -1;
  int64_t serverBytes = -1;
  std::vector<std::string> blackListed;  // public addresses
};

// Reads the child's output until its result line (at most `timeoutMs`).
std::optional<PeerChildResult> ReadPeerChildResult(ChildProcess& child, int timeoutMs);

// Lines of the file at `path` that contain `needle` (a server's request record).
int CountLinesWith(const std::string& path, const std::string& needle);

// `prefix` (e.g. {"ip", "netns", "exec", NS}) comes before the child's own command.
std::vector<std::string> PeerChildCommand(const std::vector<std::string>& prefix,
                                          const TestPackage& package, const std::string& out,
                                          const std::string& p2pServer,
                                          const std::vector<std::string>& extra);

}  // namespace kttest
