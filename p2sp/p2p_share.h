// What the download engine tells the P2P client about the files this machine can
// serve to other clients. The P2P client implements it; until one is installed the
// engine talks to nobody and every call succeeds without doing anything.
#pragma once

#include <string>
#include <vector>

#include "common/service_slot.h"

class IP2PShare {
 public:
  virtual ~IP2PShare() = default;
  // Names the file (in the download folder) that peers asking for `fileKey` (the
  // file's MD5 text) are served from; an empty name serves nothing.
  virtual void SetFilename(const std::string& fileKey, const std::string& fileName) = 0;
  // Marks the file as held whole (or not).
  virtual void SetFull(const std::string& fileKey, bool full) = 0;
  // Registers a partly downloaded file and announces the blocks it holds.
  virtual bool SharePartial(const std::string& fileName, const std::string& fileKey,
                            const std::vector<int>& blockIds) = 0;
};

class CNoP2PShare : public IP2PShare {
 public:
  void SetFilename(const std::string&, const std::string&) override {}
  void SetFull(const std::string&, bool) override {}
  bool SharePartial(const std::string&, const std::string&, const std::vector<int>&) override {
    return true;
  }
};

using P2PShareSlot = ServiceSlot<IP2PShare, CNoP2PShare>;
inline IP2PShare& P2PShare() {
  return P2PShareSlot::Get();
}
