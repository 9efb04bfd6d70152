// What this machine can serve to peers, answered by the engine that owns the files:
// the working files of running tasks (through each task's own reads of its verified
// blocks), partial files of the download folder that no task of this process runs
// (by reading their block table, without building a task) and completed files.
//
// A running task registers its working file when it starts and withdraws it when it
// stops; a finished task's file stays served as a completed file. The P2P client is
// handed this store as its ISharedFiles.
//
// Locks: mutex_ (readers share it, registration takes it alone) is held across a read
// through a running task, so a withdrawal waits for the read; the task's own locks
// are taken inside it.
#pragma once

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "p2p/shared_files.h"

class CP2SPTaskProgress;

class CSharedFileStore : public ISharedFiles {
 public:
  static CSharedFileStore& Instance();

  // Serves `progress`'s working file (under its file digest) while its task runs.
  void AddWorkingFile(CP2SPTaskProgress& progress);
  // Stops serving it through the task; returns once no read through it is under way.
  // A task that finished leaves its completed file served.
  void RemoveWorkingFile(CP2SPTaskProgress& progress);
  // Serves the completed file at `path` under `fileKey`.
  void AddCompletedFile(const std::string& fileKey, const std::string& path);

  std::vector<Entry> ListShared(const std::atomic<bool>* stop) override;
  bool VerifiedBlocks(const std::string& fileKey, bool& full, std::vector<BlockId>& ids) override;
  SharedRead ReadVerified(const std::string& fileKey, int64_t offset, void* buffer,
                          int64_t length) override;
  // A completed file is opened once and read without the store's lock; the file of a
  // running task or a partial file is read through ReadVerified.
  std::unique_ptr<ISharedReader> OpenReader(const std::string& fileKey) override;

 private:
  // A file found in the download folder or named by a finish.
  struct Known {
    std::string path;        // the completed file, or the working file of a partial one
    std::string tablePath;   // the block table of a partial file; empty when complete
    int64_t blockSize = 0;   // of a partial file
  };
  // mutex_ held (shared or alone).
  bool KnownBlocksLocked(const Known& known, bool& full, std::vector<BlockId>& ids) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, CP2SPTaskProgress*> running_;  // file key -> its running task
  std::map<std::string, Known> known_;                 // file key -> where it lies
};
