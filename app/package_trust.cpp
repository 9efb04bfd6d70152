#include "app/package_trust.h"

#include "common/log4c.h"
#include "common/package_signature.h"
#include "common/text.h"
#include "http/download_task.h"
#include "http/http_sock_downloader.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// A signature file is a few hundred bytes; anything much larger is not one.
constexpr int64_t kMaxSignatureSize = 16 * 1024;

// The first signature any of the servers gives; false when none does.
bool FetchSignature(const std::vector<std::string>& packageUrls, std::string& text) {
  DownloadTask task;
  for (const std::string& url : packageUrls) task.urls.push_back(SignatureUrlOf(url));
  task.name = "package signature";
  task.memoryMode = true;
  task.unpackedSize = kMaxSignatureSize;
  if (task.urls.empty()) return false;
  CHttpSockDownloader downloader(&task);
  if (downloader.Download() != CHttpSockDownloader::kComplete || !task.memoryBuffer) return false;
  text.assign(task.memoryBuffer->begin(), task.memoryBuffer->end());
  return true;
}

}  // namespace

std::string SignatureUrlOf(const std::string& packageUrl) {
  const size_t query = packageUrl.find('?');
  if (query == std::string::npos) return packageUrl + ".minisig";
  return packageUrl.substr(0, query) + ".minisig" + packageUrl.substr(query);
}

PackageTrust CheckPackageTrust(const std::string& publicKey,
                               const std::vector<std::string>& packageUrls,
                               const std::string& packagePath, std::string& why) {
  if (publicKey.empty()) return PackageTrust::kNoKey;
  MinisignPublicKey key;
  std::string text;
  if (!ParseMinisignPublicKey(publicKey, key, why)) {
    why = "the package public key in live.conf is not usable: " + why;
  } else if (!FetchSignature(packageUrls, text)) {
    why = "no download server gives the package's signature";
  } else {
    SignatureCheck check = VerifyFileSignature(key, text, packagePath);
    if (check.verified) {
      LogEvent("[INFO]: Package('%s') is signed by the vendor: %s", packagePath.c_str(),
               check.trustedComment.c_str());
      return PackageTrust::kVerified;
    }
    why = check.why;
  }
  LogEvent("[ERROR]: Package('%s') is refused, it is not run: %s.", packagePath.c_str(),
           why.c_str());
  return PackageTrust::kRefused;
}

bool KeepRefusedPackage(const std::string& packagePath, const std::string& logFolder) {
  std::string folder = logFolder;
  if (!folder.empty() && folder.back() != platform::kPathSeparator)
    folder.push_back(platform::kPathSeparator);
  const std::string kept = folder + platform::FileNameOf(packagePath) + ".refused";
  if (!platform::CopyFileAtomic(packagePath, kept, 0600)) {
    LogEvent("[ERROR]: Keeping the refused package as '%s' failed!Error code:%d.", kept.c_str(),
             platform::LastError());
    return false;
  }
  LogEvent("[INFO]: The refused package is kept as '%s' for inspection.", kept.c_str());
  return true;
}
