// A named block of shared memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/shared_memory.h"

class CFileMapping {
 public:
  using NameKind = platform::SharedMemory::NameKind;

  CFileMapping() = default;
  // Unmaps and closes when the object owns the mapping.
  ~CFileMapping();
  CFileMapping(const CFileMapping&) = delete;
  CFileMapping& operator=(const CFileMapping&) = delete;

  // Creates or opens the named block of `size` bytes and maps all of it read-write.
  // `createdByOther` tells that the block already existed (it still succeeds).
  // Names the updater makes itself are private to the user (kOwn); a name handed over
  // by a host is opened exactly as given (kAsGiven), and only when the host has made
  // it. False, logged, on failure.
  bool Init(const std::string& name, size_t size, bool& createdByOther,
            NameKind kind = NameKind::kOwn);
  // Copies `length` bytes from the start of the block; false when not initialised or
  // when `length` is larger than the block.
  bool Read(void* destination, size_t length) const;
  bool Write(const void* source, size_t length);

  void* View() const { return memory_ ? memory_->Data() : nullptr; }
  size_t Size() const { return memory_ ? memory_->Size() : 0; }
  const std::string& Name() const { return name_; }
  // With false the block stays mapped after this object is gone, for the rest of the
  // process (for values other processes must find while this one runs).
  void SetOwns(bool owns) { owns_ = owns; }

 private:
  std::string name_;
  std::unique_ptr<platform::SharedMemory> memory_;
  bool owns_ = true;
};
