// One updater per product: every instance publishes who it is in a shared mapping
// named after its process id, and a starting instance looks for a running one of the
// same product.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/launch_records.h"

#pragma pack(push, 1)
struct InstanceIdentity {
  char updaterVersion[10];  // "1.0.0"; kept, not compared
  char hostExeName[50];
  char versionFrom[10];
  uint32_t productId;
};
#pragma pack(pop)

class CFileMapping;

class CInstanceIdentity {
 public:
  static constexpr const char* kUpdaterVersion = "1.0.0";

  // The mapping name under which process `pid` publishes its identity.
  static std::string MappingName(uint32_t pid);

  // Publishes this process's identity for the rest of its life.
  static bool Publish(const std::string& hostExeName, const UpdateInfo& update);

  // True when another process running this executable (same file name, compared
  // without regard to case) has published an identity with `productId`. Only the
  // product decides: versions and host names may differ.
  static bool AnotherInstanceRuns(uint32_t productId);

  // The identity published by process `pid`, if any.
  static bool ReadPublished(uint32_t pid, InstanceIdentity& identity);
};
