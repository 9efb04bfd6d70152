/*
 * Builds a file's signature address, fetches that signature into memory through the HTTP
 * downloader, and verifies it with the configured keys and then against the tokens expected for
 * this release. Fetch and Cancel share lock_, cancelled_ and fetching_, so a stop from another
 * thread either reaches the download under way or prevents the next one.
 */
#include "fileupdate/vendor_signature.h"

#include "common/log4c.h"
#include "common/package_signature.h"
#include "common/text.h"
#include "http/download_task.h"
#include "http/http_sock_downloader.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// -1 for any non-hex character, which FileNameOfUrl takes as no escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SignatureUrlOf(const std::string& fileUrl) {
  const size_t query = fileUrl.find('?');
  if (query == std::string::npos) return fileUrl + ".minisig";
  return fileUrl.substr(0, query) + ".minisig" + fileUrl.substr(query);
}

std::string FileNameOfUrl(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  const size_t pathStart = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos) return std::string();
  const std::string raw = path.substr(path.find_last_of('/') + 1);
  std::string name;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a '%' followed by two hex digits decodes; "a%zz" stays as written.
    if (raw[i] == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 &&
        HexValue(raw[i + 2]) >= 0) {
      name.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
      i += 2;
    } else {
      name.push_back(raw[i]);
    }
  }
  return name;
}

bool CVendorSignature::Fetch(const std::string& fileUrl, std::string& text) {
  DownloadTask task;
  task.urls.push_back(SignatureUrlOf(fileUrl));
  task.name = "signature of " + FileNameOfUrl(fileUrl);
  // Memory mode keeps the signature out of the file system, and kMaxSignatureSize caps its
  // unpacked size.
  task.memoryMode = true;
  task.unpackedSize = kMaxSignatureSize;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Testing cancelled_ and publishing fetching_ under Cancel's lock means a concurrent Cancel is
    // either seen here or finds this task to flag.
    if (cancelled_) return false;
    fetching_ = &task;
  }
  CHttpSockDownloader downloader(&task);
  const bool complete = downloader.Download() == CHttpSockDownloader::kComplete;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared before the task leaves scope, so Cancel never flags a destroyed task.
    fetching_ = nullptr;
  }
  if (!complete || !task.memoryBuffer) return false;
  text.assign(task.memoryBuffer->begin(), task.memoryBuffer->end());
  return true;
}

void CVendorSignature::Cancel() {
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = true;
  if (fetching_ != nullptr) fetching_->cancel = 1;
}

VendorSignatureCheck CVendorSignature::Check(const std::vector<SignatureSource>& sources,
                                             const std::string& path, const std::string& subject) {
  VendorSignatureCheck result;
  // With no key the result stays kNoKey and nothing is fetched; every later early return is a
  // refusal.
  if (!KeySet()) return result;
  result.trust = VendorTrust::kRefused;
  std::vector<MinisignPublicKey> keys;
  std::string why;
  if (!ParseMinisignPublicKeys(keyText_, keys, why)) {
    result.why = "the package public key in live.conf is not usable: " + why;
    return result;
  }
  // The signature of the first server that has one decides; a server without one is
  // only passed over.
  for (const SignatureSource& source : sources) {
    std::string text;
    // A failed or cancelled fetch only moves on to the next source.
    if (!Fetch(source.fileUrl, text)) continue;
    SignatureCheck check = VerifyFileSignature(keys, text, path);
    if (!check.verified) {
      result.why = check.why;
      return result;
    }
    // The signature is the vendor's; it must also be for this file of this release,
    // or an old signed file could be served in a new one's place.
    if (std::optional<TokenMismatch> mismatch =
            FindTokenMismatch(check.trustedComment, source.tokens)) {
      const std::string key = mismatch->expected.substr(0, mismatch->expected.find(':') + 1);
      const std::string detail =
          mismatch->found.empty()
              ? StrFormat("has no %s token, expected %s", key.c_str(), mismatch->expected.c_str())
              : StrFormat("is for %s, not %s", mismatch->found.c_str(), mismatch->expected.c_str());
      LogEvent("[ERROR]: Signature of '%s' %s.", subject.c_str(), detail.c_str());
      result.why = "the signature " + detail;
      return result;
    }
    result.trust = VendorTrust::kVerified;
    result.trustedComment = check.trustedComment;
    result.why.clear();
    return result;
  }
  result.why = "no download server gives the signature of " + subject;
  return result;
}

bool KeepRefusedFile(const std::string& path, const std::string& keptName,
                     const std::string& logFolder) {
  std::string folder = logFolder;
  // An empty logFolder gets no separator, which leaves keptName relative to the working directory.
  if (!folder.empty() && folder.back() != platform::kPathSeparator)
    folder.push_back(platform::kPathSeparator);
  const std::string kept = folder + keptName;
  // Mode 0600 gives the copy owner read and write only, with no execute bit.
  if (!platform::CopyFileAtomic(path, kept, 0600)) {
    LogEvent("[ERROR]: Keeping the refused file as '%s' failed!Error code:%d.", kept.c_str(),
             platform::LastError());
    return false;
  }
  LogEvent("[INFO]: The refused file is kept as '%s' for inspection.", kept.c_str());
  return true;
}

std::vector<std::string> PackageTokens(const std::string& packageUrl, const std::string& versionTo) {
  return {"version:" + versionTo, "file:" + FileNameOfUrl(packageUrl)};
}
