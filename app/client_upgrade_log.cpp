/*
 * Builds one download-report entry from the global launch records, converting the account and
 * package names to UTF-8 and trimming both versions with NormalizeReportVersion.
 */
#include "app/client_upgrade_log.h"

#include <vector>

#include "common/hardware_info.h"
#include "common/launch_records.h"
#include "common/text.h"
#include "platform/code_page.h"

std::string NormalizeReportVersion(const std::string& version) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t dot = version.find('.'); dot != std::string::npos; dot = version.find('.', start)) {
    pieces.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
  // The text after the last dot (or all of it when there is no dot) is always added, so pieces is
  // never empty.
  pieces.push_back(version.substr(start));
  if (pieces.size() < 4) return version;
  std::string joined;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) joined += (i == 0 ? "" : ".") + pieces[i];
  return joined;
}

ClientUpgradeLog MakeClientUpgradeLog(const std::string& packageFileName) {
  const UpdateInfo& update = GlobalUpdateInfo();
  ClientUpgradeLog entry;
  if (const AuthInfo* auth = GlobalAuthInfo(); auth != nullptr) {
    entry.username = FieldText(auth->userName);
    platform::AnsiToUtf8(entry.username);
  }
  entry.platform = StrFormat("%d", GlobalLaunchArguments().platform);
  entry.hardwarecode = CHardwareInfo::Instance().GetHardwareCodes();
  entry.productid = static_cast<int32_t>(update.productId);
  entry.versionfrom = NormalizeReportVersion(FieldText(update.versionFrom));
  entry.versionto = NormalizeReportVersion(FieldText(update.versionTo));
  entry.filename = packageFileName;
  platform::AnsiToUtf8(entry.filename);
  return entry;
}
