// The busy files of the process: one open mapping per working or completed file,
// shared by the task that writes it and the readers that serve it to peers. Opening
// creates the file at its size when it is new, and is refused while another thread or
// process finishes the file (see CFinishEvent).
//
// Locks: the registry's mutex ("UpdateFilePointer") guards the map only; each file has
// its own mutex ("FreeFilePointer"/"WriteFile" of the mapping), held by a read and by
// the close, so no file is closed under a read. The registry's mutex is never held
// while a file's mutex is taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CFileMappingFile;

class CBusyFiles {
 public:
  static CBusyFiles& Instance();

  // The mapping of `path`, opened (created at `size` bytes when new, in a private
  // folder) on first use; null (logged) when it cannot be, or while the file is
  // being finished. It stays valid until Close(path) or CloseAll.
  CFileMappingFile* Open(const std::string& path, int64_t size);
  // Closes the mapping of `path`; waits for a read of it to end.
  void Close(const std::string& path);
  // Closes every mapping (a task's end).
  void CloseAll();
  // Reads up to `length` bytes at `offset` of an existing file of `size` bytes through
  // its mapping (opening it when needed). The count read; -1 when the file cannot be
  // opened or the offset is outside it.
  int64_t Read(const std::string& path, int64_t size, int64_t offset, void* buffer,
               int64_t length);

 private:
  struct Entry;
  std::shared_ptr<Entry> Find(const std::string& path);

  std::mutex mutex_;  // "UpdateFilePointer": files_
  std::map<std::string, std::shared_ptr<Entry>> files_;
};
