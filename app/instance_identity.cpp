/*
 * Publishes a packed identity record in shared memory named after this process id. It finds
 * another updater of the same product by listing processes with this executable's file name and
 * reading their records. Publish must run before AnotherInstanceRuns for other instances to see
 * this one. A process that has not published anything is simply skipped.
 */
#include "app/instance_identity.h"

#include <strings.h>

#include "common/file_mapping.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

std::string CInstanceIdentity::MappingName(uint32_t pid) {
  // Process 4321 publishes under "KTLiveUpgrade_INSTANCE_4321".
  return StrFormat("KTLiveUpgrade_INSTANCE_%u", pid);
}

bool CInstanceIdentity::Publish(const std::string& hostExeName, const UpdateInfo& update) {
  InstanceIdentity identity{};
  SetFieldText(identity.updaterVersion, kUpdaterVersion);
  // The host name and the installed version are kept as far as the fields hold them.
  std::memcpy(identity.hostExeName, hostExeName.data(),
              std::min(hostExeName.size(), sizeof(identity.hostExeName)));
  std::memcpy(identity.versionFrom, update.versionFrom, sizeof(identity.versionFrom));
  identity.productId = update.productId;

  // Kept mapped until the process ends, so other instances find it while we run.
  static CFileMapping mapping;
  // The mapping object is static so it stays open, and readable by others, after Publish returns.
  bool createdByOther = false;
  if (!mapping.Init(MappingName(platform::CurrentProcessId()), sizeof(identity), createdByOther)) {
    return false;
  }
  return mapping.Write(&identity, sizeof(identity));
}

bool CInstanceIdentity::ReadPublished(uint32_t pid, InstanceIdentity& identity) {
  platform::SharedMemory memory;
  bool existed = false;
  // Opening without creating means a process that never published gets no new empty mapping, and
  // the answer is false.
  if (!memory.Open(MappingName(pid), sizeof(identity), platform::SharedMemory::NameKind::kOwn,
                   &existed, /*createIfMissing=*/false)) {
    return false;
  }
  // The raw packed bytes are copied as they are, with no check of their content.
  std::memcpy(&identity, memory.Data(), sizeof(identity));
  return true;
}

bool CInstanceIdentity::AnotherInstanceRuns(uint32_t productId) {
  const std::string self = platform::FileNameOf(platform::ExecutablePath());
  const uint32_t selfPid = platform::CurrentProcessId();
  for (const platform::ProcessEntry& process : platform::ListProcesses()) {
    // This process is skipped, so its own freshly published record never counts. The file-name
    // comparison ignores case.
    if (process.pid == selfPid || ::strcasecmp(process.imageName.c_str(), self.c_str()) != 0) {
      continue;
    }
    InstanceIdentity identity{};
    // A match needs both a readable published record and the same product id.
    if (ReadPublished(process.pid, identity) && identity.productId == productId) return true;
  }
  return false;
}
