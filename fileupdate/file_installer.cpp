#include "fileupdate/file_installer.h"

#include <cstring>
#include <string_view>

#include "common/log4c.h"
#include "common/md5.h"
#include "http/gzip.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

bool StartsWith(const std::string& path, std::string_view magic) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) return false;
  char head[8] = {};
  return magic.size() <= sizeof(head) && file.Read(head, magic.size()) == static_cast<long>(magic.size()) &&
         std::memcmp(head, magic.data(), magic.size()) == 0;
}

bool IsProgram(const std::string& path) {
  return StartsWith(path, std::string_view("\x7f" "ELF", 4)) || StartsWith(path, "#!");
}

}  // namespace

InstallResult InstallStagedFile(const std::string& stagedPath, const std::string& localPath, const std::string& md5,
                                bool compressed, uint64_t unpackedSize) {
  if (!platform::FileExists(stagedPath)) {
    LogEvent("[ERROR]: Staged file('%s') is missing!", stagedPath.c_str());
    return InstallResult::kBadStagedFile;
  }
  // gzread passes data that is not gzip through unchanged; a packed entry must be packed.
  if (compressed && !StartsWith(stagedPath, "\x1f\x8b")) {
    LogEvent("[ERROR]: Staged file('%s') is not gzip data!", stagedPath.c_str());
    return InstallResult::kBadStagedFile;
  }
  platform::MakeDirectories(platform::DirectoryOf(localPath));
  // Written beside the program file and renamed over it only once it is checked; the
  // new file goes away on every early return.
  platform::FileReplacement fresh(localPath);
  if (!fresh.Ready()) {
    LogEvent("[ERROR]: CopyFile('%s','%s') failed!Error code:%d.", stagedPath.c_str(), localPath.c_str(),
             platform::LastError());
    return InstallResult::kWriteFailed;
  }
  if (compressed) {
    if (!DepressFileWithGzip(stagedPath, fresh.TempPath(), false,
                             unpackedSize > 0 ? unpackedSize : kDefaultUnpackLimit)) {
      LogEvent("[ERROR]: DepressFileWithGzip('%s','%s') failed!", stagedPath.c_str(), localPath.c_str());
      return InstallResult::kBadStagedFile;
    }
  } else if (!platform::CopyFileAtomic(stagedPath, fresh.TempPath(), 0600)) {
    LogEvent("[ERROR]: CopyFile('%s','%s') failed!Error code:%d.", stagedPath.c_str(), localPath.c_str(),
             platform::LastError());
    return InstallResult::kWriteFailed;
  }
  std::string digest = MD5OfFile(fresh.TempPath());
  if (digest != md5) {
    LogEvent("[ERROR]: Staged file('%s') does not match its MD5(%s-%s)!", stagedPath.c_str(), digest.c_str(),
             md5.c_str());
    return InstallResult::kBadStagedFile;
  }
  // A program file already there keeps its mode; Commit applies this one only to a new file.
  if (!fresh.Commit(IsProgram(fresh.TempPath()) ? 0755 : 0644)) {
    LogEvent("[ERROR]: MoveFile('%s','%s') failed!Error code:%d.", fresh.TempPath().c_str(), localPath.c_str(),
             platform::LastError());
    return InstallResult::kWriteFailed;
  }
  return InstallResult::kInstalled;
}
