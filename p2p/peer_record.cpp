/*
 * Builds and compares PeerRecord values. FromPeerString splits "public;local" leniently, never
 * fails, and leaves out what it cannot read. The other methods compare records by address, build a
 * record from a URL, and compute the same-public-IP answer once and keep it.
 */
#include "p2p/peer_record.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"

namespace {

void ParseAddress(const std::string& text, std::string& ip, uint16_t& port) {
  const size_t colon = text.find(':');
  // Without a colon, `ip` and `port` are left as they were.
  if (colon == std::string::npos) return;
  ip = text.substr(0, colon);
  // strtoul stops at the first non-digit, so a port of "x" gives 0, and the cast keeps only the
  // low 16 bits, so 65537 becomes 1.
  port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
}

}  // namespace

PeerRecord PeerRecord::FromPeerString(const std::string& text) {
  PeerRecord peer;
  const size_t semicolon = text.find(';');
  ParseAddress(text.substr(0, semicolon), peer.publicIp, peer.publicPort);
  if (semicolon != std::string::npos) {
    ParseAddress(text.substr(semicolon + 1), peer.localIp, peer.localPort);
  }
  return peer;
}

bool PeerRecord::Holds(BlockId blockId) const {
  // A whole or server record holds every block; otherwise the finished ids are searched in order.
  return IsServer() || whole ||
         std::find(finishedIds.begin(), finishedIds.end(), blockId) != finishedIds.end();
}

PeerRecord PeerRecord::FromUrl(const std::string& url) {
  PeerRecord peer;
  // The URL goes into both IP fields while the ports keep their defaults, and `whole` makes Holds
  // true for every block.
  peer.publicIp = url;
  peer.localIp = url;
  peer.url = url;
  peer.whole = true;
  return peer;
}

bool PeerRecord::SamePublicAddress(const PeerRecord& other) const {
  return publicIp == other.publicIp && publicPort == other.publicPort;
}

bool PeerRecord::SameLocalAddress(const PeerRecord& other) const {
  return localIp == other.localIp && localPort == other.localPort;
}

bool PeerRecord::SamePeer(const PeerRecord& other) const {
  return SamePublicAddress(other) && SameLocalAddress(other);
}

std::string PeerRecord::PublicAddress() const {
  return StrFormat("%s:%d", publicIp.c_str(), publicPort);
}

std::string PeerRecord::Describe() const {
  return IsServer() ? url : PublicAddress();
}

bool PeerRecord::ResolveSamePublicIp(const std::string& ownPublicIp) {
  // The first call decides: later calls return the stored answer even for a different own IP, and
  // an empty own IP stores false.
  if (!samePublicIpKnown) {
    samePublicIp = !ownPublicIp.empty() && publicIp == ownPublicIp;
    samePublicIpKnown = true;
  }
  return samePublicIp;
}
