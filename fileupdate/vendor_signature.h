// The vendor's signature over a file the updater is about to run or install: fetched
// from the server that gave the file, as "<its URL>.minisig", verified with the keys
// of live.conf, and bound to one release by the tokens of its trusted comment. The
// package (app/) and every program file are checked here alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct DownloadTask;

enum class VendorTrust {
  kNoKey,     // no key is set: nothing was fetched or checked
  kVerified,  // the signature verifies and carries every token
  kRefused,   // unusable keys, no signature, a bad one, or one for another release
};

// A server the file came from, and the tokens ("version:3.3.0.12", "file:bin/tool.dat")
// a signature fetched from there must carry.
struct SignatureSource {
  std::string fileUrl;
  std::vector<std::string> tokens;
};

struct VendorSignatureCheck {
  VendorTrust trust = VendorTrust::kNoKey;
  std::string trustedComment;  // set when verified
  std::string why;             // set when refused, in words for the log and the user
};

// The address of the signature of the file at `fileUrl`: ".minisig" appended to its
// path, before a query when there is one.
std::string SignatureUrlOf(const std::string& fileUrl);

// The last part of the URL's path, percent-decoded ("studio%20setup.run" reads
// "studio setup.run"): the name under which the vendor published the file.
std::string FileNameOfUrl(const std::string& url);

// The tokens a package's signature carries: "version:<versionTo>" and "file:<its name in
// `packageUrl`>". The vendor knows the package by the name it published it under, the
// name in the download URL (the local name may be made up from the versions).
std::vector<std::string> PackageTokens(const std::string& packageUrl, const std::string& versionTo);

class CVendorSignature {
 public:
  // A signature file is a few hundred bytes; anything much larger is not one.
  static constexpr int64_t kMaxSignatureSize = 16 * 1024;

  // `keyText`: live.conf's "PACKAGE PUBLIC KEY" (one key, or two separated by a comma);
  // empty: no key, and Check answers kNoKey without fetching anything.
  explicit CVendorSignature(std::string keyText) : keyText_(std::move(keyText)) {}
  CVendorSignature(const CVendorSignature&) = delete;
  CVendorSignature& operator=(const CVendorSignature&) = delete;

  bool KeySet() const { return !keyText_.empty(); }

  // Checks the file at `path` with the signature of the first of `sources` that serves
  // one, against that source's tokens. `subject` names the file in the log ("studio-
  // setup.run", "bin/tool.dat"). Refused, with `why`: keys that do not parse (or more
  // than two), no source serving a signature, one that does not verify, one whose
  // tokens differ (logged as "Signature of '<subject>' is for ..., not ...").
  VendorSignatureCheck Check(const std::vector<SignatureSource>& sources, const std::string& path,
                             const std::string& subject);

  // Any thread: ends a signature download under way and every later one (they then
  // find no signature); for a stop of the whole run.
  void Cancel();

 private:
  bool Fetch(const std::string& fileUrl, std::string& text);

  const std::string keyText_;
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;
  DownloadTask* fetching_ = nullptr;  // under lock_
};

// Keeps a refused file beside the log for inspection, as `keptName` ("<name>.refused")
// in `logFolder`, without any execute permission; false (logged) when it cannot be
// copied.
bool KeepRefusedFile(const std::string& path, const std::string& keptName,
                     const std::string& logFolder);
