/*
 * Keeps the download folder in one mutex-guarded, function-local static, so setters and readers on
 * different threads always see a whole string.
 */
#include "p2sp/p2sp_config.h"

#include <mutex>

#include "common/log4c.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

struct Settings {
  std::mutex mutex;
  std::string downloadDir;
};

// Built on first use, which the language makes thread-safe.
Settings& Current() {
  static Settings settings;
  return settings;
}

}  // namespace

bool CP2SPConfig::SetDownloadDir(const std::string& dir) {
  // Trailing separators go but a lone one stays: with '/' as separator, "/tmp//" becomes "/tmp"
  // and "/" stays "/".
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == platform::kPathSeparator) folder.pop_back();
  if (folder.empty() || !platform::EnsurePrivateDirectory(folder)) {
    LogEvent("[ERROR]: Download folder('%s') can not be made private!Error code:%d.",
             folder.c_str(), platform::LastError());
    return false;
  }
  Settings& settings = Current();
  std::lock_guard<std::mutex> guard(settings.mutex);
  settings.downloadDir = folder;
  return true;
}

std::string CP2SPConfig::DownloadDir() {
  Settings& settings = Current();
  std::lock_guard<std::mutex> guard(settings.mutex);
  return settings.downloadDir;
}
