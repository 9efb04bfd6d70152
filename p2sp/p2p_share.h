// What the download engine tells the P2P client about the files this machine can
// serve to other clients. The P2P client implements it; until one is installed the
// engine talks to nobody and every call succeeds without doing anything.
#pragma once

#include <cstdint>
#include <functional>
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
  // Reads committed bytes of a file that is still downloading at a file offset: the
  // count read, or -1 (nothing of it is committed, or the file is closed).
  using WorkingReader = std::function<int64_t(int64_t offset, void* buffer, int64_t length)>;
  // Serves the working file of `fileKey` through its task's own reads while it
  // downloads; an empty reader withdraws it, and returns only once no read through
  // the old one is under way.
  virtual void SetWorkingReader(const std::string& /*fileKey*/, WorkingReader /*reader*/) {}
};

class CP2SPTaskProgress;
// Installs (or withdraws) the task's committed-block reads of its working file as the
// P2P share's reader for the file.
void ShareWorkingFile(CP2SPTaskProgress& progress);
void UnshareWorkingFile(CP2SPTaskProgress& progress);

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
