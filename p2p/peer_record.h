// A peer as the rendezvous server describes it ("public;local", each "ip:port"), or a
// download server by its URL, with what the engine learns of it while it ranks it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/block_id.h"

struct PeerRecord {
  // Speed of a download server; a peer behind this client's own public address
  // counts as this fast.
  static constexpr int kServerSpeed = 100000;
  static constexpr int kSameAddressSpeed = 0x100000;
  // How many download threads may read from one source at once.
  static constexpr int kServerReferenceLimit = 2;
  static constexpr int kPeerReferenceLimit = 4;

  std::string publicIp;  // a download server: its URL
  uint16_t publicPort = 0;
  std::string localIp;  // a download server: its URL; empty when the peer gave none
  uint16_t localPort = 0;
  int speed = -1;   // sort key; -1 while unknown
  bool speedMeasured = false;  // `speed` is what blocks read from it showed
  std::string url;  // set for a download server only
  bool samePublicIp = false;
  int reference = 0;  // download threads using the source
  std::vector<BlockId> finishedIds;
  bool samePublicIpKnown = false;
  bool whole = false;  // holds every block (always so for a server)

  // From "public" or "public;local", each "ip:port"; an address without ':' leaves
  // its fields empty.
  static PeerRecord FromPeerString(const std::string& text);
  // A download server: both addresses are the URL, it holds the whole file.
  static PeerRecord FromUrl(const std::string& url);

  bool IsServer() const { return !url.empty(); }
  // Whether the source holds the block: a server or a whole peer holds every one.
  bool Holds(BlockId blockId) const;
  // The same peer: equal public and local addresses (IP text and port).
  bool SamePeer(const PeerRecord& other) const;
  bool SamePublicAddress(const PeerRecord& other) const;
  bool SameLocalAddress(const PeerRecord& other) const;
  // "ip:port" of the public address.
  std::string PublicAddress() const;
  // The URL of a server, the public address of a peer.
  std::string Describe() const;
  // Whether the peer is behind `ownPublicIp`, worked out once and then remembered.
  bool ResolveSamePublicIp(const std::string& ownPublicIp);
};
