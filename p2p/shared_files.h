// The one thing the peer protocol knows of the download engine: which files this
// machine can serve, which of their blocks are verified, and a read of verified bytes.
// The engine implements it (for working files and completed files alike); the P2P
// client is given it when it is made. Nothing else of the engine is seen from here.
//
// The other direction, the engine telling the rendezvous server what it now holds,
// goes through IShareAnnouncer, which the P2P client implements; until a client is
// installed the engine announces to nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/block_id.h"
#include "common/service_slot.h"

// What a read of shared bytes found.
struct SharedRead {
  enum class Status {
    kData,       // `count` bytes were read (cut at the end of the verified range)
    kEndOfFile,  // the offset is at or past the end of the file
    kNotShared,  // the file is not served, or the bytes asked for are not verified yet
    kFailed,     // the file could not be read (logged)
  };
  Status status = Status::kFailed;
  int64_t count = 0;
  bool Ok() const { return status == Status::kData; }
};

// Reads of one shared file, kept by whoever reads it often (an accept service keeps
// one per file its peer reads): it answers as ISharedFiles::ReadVerified does, but a
// file that can no longer change is found and opened once, not once per read.
class ISharedReader {
 public:
  virtual ~ISharedReader() = default;
  virtual SharedRead Read(int64_t offset, void* buffer, int64_t length) = 0;
};

class ISharedFiles {
 public:
  struct Entry {
    std::string fileKey;  // the file's MD5 text, as the wire names files
    bool full = false;    // every block is verified (a completed file)
    std::vector<BlockId> verified;  // empty when `full`
  };
  virtual ~ISharedFiles() = default;

  // Every file this machine can serve now: the files of running tasks, the partial
  // files of the download folder (with at least one verified block) and its completed
  // files. Looks at the folder, so it may take a while; it returns early (with what it
  // found so far) once `*stop` is set.
  virtual std::vector<Entry> ListShared(const std::atomic<bool>* stop) = 0;
  // The verified blocks of `fileKey`; false when the file is not served.
  virtual bool VerifiedBlocks(const std::string& fileKey, bool& full,
                              std::vector<BlockId>& ids) = 0;
  // Reads up to `length` bytes at `offset` of the file `fileKey`, only from blocks that
  // are verified. Never creates, truncates or locks out a file that a task writes.
  virtual SharedRead ReadVerified(const std::string& fileKey, int64_t offset, void* buffer,
                                  int64_t length) = 0;
  // A reader of `fileKey` (never null). It reads what ReadVerified would read at the
  // time it was opened or later; once a read through it finds nothing, the holder
  // opens a new one. The default asks ReadVerified each time; the reader must not
  // outlive this object.
  virtual std::unique_ptr<ISharedReader> OpenReader(const std::string& fileKey);
};

class CVerifiedReader : public ISharedReader {
 public:
  CVerifiedReader(ISharedFiles& files, std::string fileKey)
      : files_(files), fileKey_(std::move(fileKey)) {}
  SharedRead Read(int64_t offset, void* buffer, int64_t length) override {
    return files_.ReadVerified(fileKey_, offset, buffer, length);
  }

 private:
  ISharedFiles& files_;
  const std::string fileKey_;
};

inline std::unique_ptr<ISharedReader> ISharedFiles::OpenReader(const std::string& fileKey) {
  return std::make_unique<CVerifiedReader>(*this, fileKey);
}

class IShareAnnouncer {
 public:
  virtual ~IShareAnnouncer() = default;
  // Tells the rendezvous server that this machine holds `ids` of `fileKey` (empty:
  // the whole file). False when it could not be told (logged).
  virtual bool Announce(const std::string& fileKey, const std::vector<BlockId>& ids) = 0;
};

class CNoShareAnnouncer : public IShareAnnouncer {
 public:
  static constexpr const char* kSlotName = "P2P share announcer";
  bool Announce(const std::string&, const std::vector<BlockId>&) override { return true; }
};

using ShareAnnouncerSlot = ServiceSlot<IShareAnnouncer, CNoShareAnnouncer>;
inline IShareAnnouncer& ShareAnnouncer() {
  return ShareAnnouncerSlot::Get();
}
