/*
 * Keeps the update record, the account record and the launch arguments in function-local statics,
 * each built on first use; the account record exists only once CreateGlobalAuthInfo is called.
 */
#include "common/launch_records.h"

#include <memory>

namespace {

std::unique_ptr<AuthInfo>& AuthSlot() {
  static std::unique_ptr<AuthInfo> auth;
  return auth;
}

}  // namespace

UpdateInfo& GlobalUpdateInfo() {
  static UpdateInfo info{};
  return info;
}

AuthInfo* GlobalAuthInfo() { return AuthSlot().get(); }

AuthInfo& CreateGlobalAuthInfo() {
  auto& auth = AuthSlot();
  if (!auth) auth = std::make_unique<AuthInfo>();  // value-initialised: all zero
  return *auth;
}

LaunchArguments& GlobalLaunchArguments() {
  static LaunchArguments arguments;
  return arguments;
}
