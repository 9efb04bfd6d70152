// The engine's side of file sharing: which files of the download folder this machine
// serves to peers, and how they are read. The running tasks register their files
// here; the P2P client reads and lists them through ISharedFiles, and what the
// engine has newly verified goes to the server through ShareAnnouncer().
//
// Thread-safe: the tasks' threads register, the client's accept services read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "p2p/shared_files.h"

class CP2SPTaskProgress;

class CSharedFileStore : public ISharedFiles {
 public:
  // The process's store (lives as long as the process).
  static CSharedFileStore& Instance();

  // Names the file (in the download folder) that peers asking for `fileKey` (the
  // file's MD5 text) are served from; an empty name serves nothing.
  void SetFilename(const std::string& fileKey, const std::string& fileName);
  // The registered name ("" when none).
  std::string Filename(const std::string& fileKey) const;
  // Marks the file as held whole (or not).
  void SetFull(const std::string& fileKey, bool full);
  // Registers the partly downloaded `fileName` (served from its working file) and
  // announces `blockIds`; a file held whole is left alone. False when the
  // announcement failed.
  bool SharePartial(const std::string& fileName, const std::string& fileKey,
                    const std::vector<BlockId>& blockIds);

  // Reads committed bytes of a file that is still downloading at a file offset: the
  // count read, or -1 (nothing of it is committed, or the file is closed).
  using WorkingReader = std::function<int64_t(int64_t offset, void* buffer, int64_t length)>;
  // Serves the working file of `fileKey` through its task's own reads while it
  // downloads; an empty reader withdraws it, and returns only once no read through
  // the old one is under way.
  void SetWorkingReader(const std::string& fileKey, WorkingReader reader);
  // The task's committed-block reads of its working file, installed or withdrawn.
  void ShareWorkingFile(CP2SPTaskProgress& progress);
  void UnshareWorkingFile(CP2SPTaskProgress& progress);

  // ISharedFiles. ListShared also scans the download folder: partial files with a
  // verified block and completed files are registered; stale ".shr" files go.
  std::vector<Entry> ListShared(const std::atomic<bool>* stop) override;
  bool VerifiedBlocks(const std::string& fileKey, bool& full, std::vector<BlockId>& ids) override;
  SharedRead ReadVerified(const std::string& fileKey, int64_t offset, void* buffer,
                          int64_t length) override;

 private:
  struct SharedFile {
    std::string fileName;
    bool full = false;
    std::vector<BlockId> finishedIds;  // announced so far
  };
  bool IsFull(const std::string& fileKey) const;
  void AddFinished(const std::string& fileKey, const std::vector<BlockId>& ids);
  // Reads the registered file `name` of the download folder: bytes read, or -1.
  int64_t ReadFile(const std::string& fileKey, std::string name, int64_t offset, void* buffer,
                   int64_t length);

  mutable std::mutex mapMutex_;  // "AccessFilenameMap"
  std::map<std::string, SharedFile> files_;
  // Readers of files still downloading: read under the shared lock, so that a task
  // withdrawing its reader (taking it exclusively) waits for reads under way.
  std::shared_mutex readersMutex_;
  std::map<std::string, WorkingReader> workingReaders_;
};
