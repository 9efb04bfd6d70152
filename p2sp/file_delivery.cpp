/*
 * Finishes a download: checks the working file's MD5 against the expected one, writes a private
 * delivery copy under a ".part" name and renames it into place, then moves the working file onto
 * the completed name and removes the breakpoint file. With a digest already computed, only a
 * file-system copy is made; without one, HashAndCopy reads the file once for both the digest and
 * the copy. Each failure is logged and mapped to a DeliveryResult.
 */
#include "p2sp/file_delivery.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/log4c.h"
#include "common/md5.h"
#include "p2sp/working_file.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// Streams `from` into the digest and, when `to` is not empty, into a new file `to`.
// `readOk` is false when `from` cannot be read; `copyError` is the error number of a
// failed copy, 0 when the copy succeeded (or none was asked).
void HashAndCopy(const std::string& from, const std::string& to, CMD5& md5, bool& readOk,
                 int& copyError) {
  readOk = false;
  copyError = 0;
  platform::File source;
  if (!source.Open(from, platform::File::Mode::kRead)) {
    LogEvent("[ERROR]: Open file('%s') for MD5 verify failed!Error code:%d.", from.c_str(),
             platform::LastError());
    copyError = platform::LastError();
    return;
  }
  platform::File target;
  bool copying = !to.empty();
  // A target that cannot be created does not stop the hashing: the check still decides the result,
  // and copyError reports the copy's failure afterwards.
  if (copying && !target.Open(to, platform::File::Mode::kCreateTruncate, 0600)) {
    // EIO is used when the platform gives no error number, so copyError is never 0 after a failed
    // copy.
    copyError = platform::LastError() != 0 ? platform::LastError() : EIO;
    copying = false;
  }
  std::vector<char> piece(static_cast<size_t>(CWorkingFile::kPiece));
  for (;;) {
    const long got = source.Read(piece.data(), piece.size());
    // A read error leaves readOk false, so the caller treats the file as failing the check.
    if (got < 0) {
      copyError = platform::LastError();
      return;
    }
    if (got == 0) break;
    md5.Update(piece.data(), static_cast<size_t>(got));
    if (copying && !target.Write(std::string_view(piece.data(), static_cast<size_t>(got)))) {
      copyError = platform::LastError() != 0 ? platform::LastError() : EIO;
      copying = false;
    }
  }
  readOk = true;
}

bool MoveCompletedFile(const DeliveryPaths& paths) {
  // The completed name is cleared first, so the rename never meets an existing file there.
  if (platform::FileExists(paths.completed) && !platform::RemoveFile(paths.completed)) {
    LogEvent("[ERROR]: DeleteFile('%s') for complete downloading failed!Error code:%d",
             paths.completed.c_str(), platform::LastError());
    return false;
  }
  if (!platform::RenameFile(paths.working, paths.completed)) {
    LogEvent("[ERROR]: MoveFile('%s','%s') failed!Error code:%d", paths.working.c_str(),
             paths.completed.c_str(), platform::LastError());
    return false;
  }
  return true;
}

}  // namespace

DeliveryResult DeliverWorkingFile(const DeliveryPaths& paths, const std::string& fileMD5,
                                  std::string digest) {
  std::string deliveryTemp;
  // Without a private folder for the copy, deliveryTemp stays empty; the check still runs, and the
  // delivery is then reported as failed with EACCES.
  if (!paths.delivery.empty() &&
      platform::EnsurePrivateDirectory(platform::DirectoryOf(paths.delivery))) {
    deliveryTemp = paths.delivery + ".part";
  }
  bool readOk = false;
  int copyError = 0;
  std::string actual = std::move(digest);
  if (!actual.empty()) {
    // The digest grew with the committed front of the file: only the copy is left,
    // which the file system makes without the bytes passing through here.
    readOk = true;
    if (!deliveryTemp.empty() && !platform::CopyFileContents(paths.working, deliveryTemp, 0600)) {
      copyError = platform::LastError() != 0 ? platform::LastError() : EIO;
    }
  } else {
    // One pass over the file both checks it and writes the delivery copy.
    CMD5 md5;
    HashAndCopy(paths.working, deliveryTemp, md5, readOk, copyError);
    if (readOk) actual = md5.HexDigest();
  }
  if (!readOk || actual != fileMD5) {
    if (!deliveryTemp.empty()) platform::RemoveFile(deliveryTemp);
    // If VerifyFileMD5 agrees with fileMD5 although the digest computed here did not, that
    // disagreement is logged on its own.
    if (readOk && VerifyFileMD5(paths.working, fileMD5, "")) {
      LogEvent("[EXCEPTION]: Exception occur!MD5Verify function may be error!");
    }
    platform::RemoveFile(paths.working);
    platform::RemoveFile(paths.breakPoint);
    LogEvent("[ERROR]: File('%s') MD5 verify failed!\n-'%s':'%s'", paths.working.c_str(),
             fileMD5.c_str(), actual.c_str());
    return DeliveryResult::kFileMD5Mismatch;
  }
  // The working file and breakpoint file are kept on this path, so a later run can deliver again
  // without downloading.
  if (deliveryTemp.empty() || copyError != 0 ||
      !platform::RenameFile(deliveryTemp, paths.delivery)) {
    const int error = deliveryTemp.empty() ? EACCES
                      : copyError != 0     ? copyError
                                           : platform::LastError();
    if (!deliveryTemp.empty()) platform::RemoveFile(deliveryTemp);
    LogException("[EXCEPTION]: CopyFile('%s','%s') failed!Error code:%d", paths.working.c_str(),
                 paths.delivery.c_str(), error);
    return DeliveryResult::kDeliveryCopyFailed;
  }
  if (!MoveCompletedFile(paths)) return DeliveryResult::kMoveFailed;
  if (platform::FileExists(paths.breakPoint) && !platform::RemoveFile(paths.breakPoint)) {
    LogEvent("[ERROR]: DeleteFile('%s') failed!", paths.breakPoint.c_str());
  }
  return DeliveryResult::kDelivered;
}
