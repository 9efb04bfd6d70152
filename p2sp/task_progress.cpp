#include "p2sp/task_progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/auto_lock.h"
#include "common/file_mapping_file.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "common/prompt.h"
#include "common/text.h"
#include "common/xml_tree.h"
#include "p2sp/p2sp_config.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

#include "p2sp/task_progress_internal.h"

using namespace task_progress_internal;

namespace {

constexpr char kDeliveryFolder[] = "Kaltosoft Upgrade";

// A package name that stays inside the folder it is put in.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find(platform::kPathSeparator) == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == platform::kPathSeparator) path.pop_back();
  return path;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return StrFormat("%s%c%s", folder.c_str(), platform::kPathSeparator, name.c_str());
}

}  // namespace

CP2SPTaskProgress::CP2SPTaskProgress(const std::string& fileName)
    : fileName_(fileName), cache_(std::make_unique<BreakPointCache>()) {
  downloadDir_ = CP2SPConfig::DownloadDir();
  if (!IsPlainFileName(fileName_)) {
    LogEvent("[ERROR]: Invalid package file name('%s')!", fileName_.c_str());
  } else if (!downloadDir_.empty()) {
    breakPointPath_ =
        StrFormat("%s%c%s.bp", downloadDir_.c_str(), platform::kPathSeparator, fileName_.c_str());
    workingPath_ =
        StrFormat("%s%c%s.p2sp", downloadDir_.c_str(), platform::kPathSeparator, fileName_.c_str());
    completedPath_ = Joined(downloadDir_, fileName_);
  }
  const std::string temp = platform::TempFolder();
  if (!temp.empty() && IsPlainFileName(fileName_)) {
    const std::string folder = Joined(WithoutTrailingSeparators(temp), kDeliveryFolder);
    platform::EnsurePrivateDirectory(folder);
    deliveryPath_ = Joined(folder, fileName_);
  }
  LoadBreakPoint();
}

CP2SPTaskProgress::~CP2SPTaskProgress() {
  {
    CAutoLock lock(WriteLockName());
    CloseDataFileLocked();
  }
  if (taskResult_.load() != kRunning || downloadedSize_.load() < 0 || breakPointPath_.empty()) {
    return;
  }
  const int blocks = BlockCount();
  if (blocks > 0 && finishedCount_.load() == blocks) return;
  std::lock_guard<std::mutex> lock(breakPointMutex_);
  if (cache_->closed) return;
  if (!LoadCacheLocked()) {
    LogEvent("[ERROR]: Load break point file failed('%s')!", breakPointPath_.c_str());
    return;
  }
  SaveCacheLocked();  // with the exact total
}

std::string CP2SPTaskProgress::FileMD5() const {
  std::lock_guard<std::mutex> guard(headerMutex_);
  return fileMD5_;
}

int CP2SPTaskProgress::BlockCount() const {
  return static_cast<int>(CountBlocks(fileSize_.load(), blockSize_.load()));
}

std::string CP2SPTaskProgress::WriteFileLockName(const std::string& fileNameInFolder) {
  return "WriteFile" + fileNameInFolder;
}

std::string CP2SPTaskProgress::FreeFilePointerLockName(const std::string& path) {
  return "FreeFilePointer" + MD5OfText(path);
}

std::string CP2SPTaskProgress::WriteLockName() const {
  return WriteFileLockName(fileName_ + ".p2sp");
}
