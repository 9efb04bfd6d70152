/*
 * Helpers shared by the P2P tests. TestPackage::Make writes a patterned package and its block
 * description into a folder. PeerChildCommand builds the p2p_peer_child command line for that
 * package. ReadPeerChildResult reads the child's "black_listed=" line and then its "result=" line.
 * CountLinesWith counts lines of the rendezvous server's record file that contain a given text.
 */
#include "tests/p2p/peer_children.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/p2sp/block_description.h"

namespace kttest {

// The folder is joined to the file names without a separator, so it must end in '/'. The child
// names the package after pkg.xml, so it writes its copy to OUT/pkg.
TestPackage TestPackage::Make(const std::string& folder, size_t size, int64_t blockSize) {
  TestPackage package;
  package.bytes = PatternBytes(size, 15);
  package.binaryPath = folder + "pkg.bin";
  package.descriptionPath = folder + "pkg.xml";
  std::ofstream(package.binaryPath, std::ios::binary) << package.bytes;
  std::ofstream(package.descriptionPath, std::ios::binary)
      << MakeBlockDescription(package.bytes, blockSize);
  return package;
}

// Returns nullopt when the child's output ends or the deadline passes before a result line. Each
// read gets the time left plus 1 ms, so a read never gets a zero timeout. Other lines are skipped,
// and blackListed keeps every black_listed line seen before the result.
std::optional<PeerChildResult> ReadPeerChildResult(ChildProcess& child, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  PeerChildResult result;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    const std::optional<std::string> line = child.ReadLine(static_cast<int>(left.count()) + 1);
    if (!line) return std::nullopt;
    if (line->rfind("black_listed=", 0) == 0) {
      // 13 is the length of "black_listed="; an empty list adds no entries.
      std::istringstream list(line->substr(13));
      for (std::string address; std::getline(list, address, ',');) {
        if (!address.empty()) result.blackListed.push_back(address);
      }
      continue;
    }
    long long p2p = -1;
    long long server = -1;
    // Only the first three fields are parsed; seconds, peer_read_s and blocks_s are ignored.
    if (std::sscanf(line->c_str(), "result=%d p2p_bytes=%lld server_bytes=%lld", &result.taskResult,
                    &p2p, &server) == 3) {
      result.p2pBytes = p2p;
      result.serverBytes = server;
      return result;
    }
  }
  return std::nullopt;
}

// A missing or unreadable file counts as 0.
int CountLinesWith(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

std::vector<std::string> PeerChildCommand(const std::vector<std::string>& prefix,
                                          const TestPackage& package, const std::string& out,
                                          const std::string& p2pServer,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> argv = prefix;
  // Required flags come first; extra is appended after them.
  argv.insert(argv.end(), {KT_P2P_PEER_CHILD, "--desc", package.descriptionPath, "--out", out,
                           "--p2p-server", p2pServer});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace kttest
