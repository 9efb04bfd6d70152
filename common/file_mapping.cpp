/*
 * Wraps platform::SharedMemory as a named block that Init creates or opens once; Read and Write
 * then copy from its start, with the length checked against the block size.
 */
#include "common/file_mapping.h"

#include <cstring>

#include "common/log4c.h"
#include "platform/process.h"

CFileMapping::~CFileMapping() {
  // Releasing the pointer without deleting it keeps the SharedMemory object, and so its mapping,
  // alive for the rest of the process.
  if (!owns_) (void)memory_.release();  // left mapped on purpose until the process ends
}

bool CFileMapping::Init(const std::string& name, size_t size, bool& createdByOther,
                        NameKind kind) {
  // Reset first so a failing call never reports a stale true.
  createdByOther = false;
  auto memory = std::make_unique<platform::SharedMemory>();
  // A host's name is only ever opened: an object created under it would hold nothing
  // the host wrote, and nobody would ever remove it.
  if (!memory->Open(name, size, kind, &createdByOther, kind == NameKind::kOwn)) {
    if (memory->FailedStep() == platform::SharedMemory::Step::kMap) {
      LogEvent("[ERROR]: MapViewOfFile() failed in CFileMapping::Init(),Error code: %d.",
               platform::LastError());
    } else {
      LogEvent("[ERROR]: CreateFileMapping() failed in CFileMapping::Init(),Error code: %d.",
               platform::LastError());
    }
    return false;
  }
  if (createdByOther) LogTrace("[INFO]: File mapping object has been created by other instance.");
  name_ = name;
  // Installed only after success, so a failed Init keeps whatever mapping the object held.
  memory_ = std::move(memory);
  return true;
}

bool CFileMapping::Read(void* destination, size_t length) const {
  if (View() == nullptr) {
    LogEvent("[ERROR]: File mapping has not been inited in CFileMapping::Read!");
    return false;
  }
  if (length > Size()) {
    LogEvent("[ERROR]: Read of %zu bytes exceeds file mapping('%s') of %zu bytes.", length,
             name_.c_str(), Size());
    return false;
  }
  // Always from offset 0; a shorter length copies only the front of the block.
  std::memcpy(destination, View(), length);
  return true;
}

bool CFileMapping::Write(const void* source, size_t length) {
  if (View() == nullptr) {
    LogEvent("[ERROR]: File mapping has not been inited in CFileMapping::Write!");
    return false;
  }
  if (length > Size()) {
    LogEvent("[ERROR]: Write of %zu bytes exceeds file mapping('%s') of %zu bytes.", length,
             name_.c_str(), Size());
    return false;
  }
  std::memcpy(View(), source, length);
  return true;
}
