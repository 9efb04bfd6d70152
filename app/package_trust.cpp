/*
 * Checks a delivered package against the vendor key. It offers one signature source per download
 * URL, with tokens for the target version, and names the subject after the first URL's file or,
 * without URLs, the local file. It answers kNoKey without logging when no key is set.
 */
#include "app/package_trust.h"

#include "common/log4c.h"
#include "platform/paths.h"

PackageTrust CheckPackageTrust(const std::string& publicKey,
                               const std::vector<std::string>& packageUrls,
                               const std::string& packagePath, const std::string& versionTo,
                               std::string& why) {
  CVendorSignature signature(publicKey);
  // `why` is left untouched for kNoKey and kVerified.
  if (!signature.KeySet()) return PackageTrust::kNoKey;
  std::vector<SignatureSource> sources;
  for (const std::string& url : packageUrls)
    sources.push_back({url, PackageTokens(url, versionTo)});
  // With no URLs, "/tmp/pkg.bin" is checked as subject "pkg.bin".
  const std::string subject =
      packageUrls.empty() ? platform::FileNameOf(packagePath) : FileNameOfUrl(packageUrls.front());
  VendorSignatureCheck check = signature.Check(sources, packagePath, subject);
  if (check.trust == VendorTrust::kVerified) {
    LogEvent("[INFO]: Package('%s') is signed by the vendor: %s", packagePath.c_str(),
             check.trustedComment.c_str());
    return PackageTrust::kVerified;
  }
  why = check.why;
  LogEvent("[ERROR]: Package('%s') is refused, it is not run: %s.", packagePath.c_str(),
           why.c_str());
  return PackageTrust::kRefused;
}

bool KeepRefusedPackage(const std::string& packagePath, const std::string& logFolder) {
  // "/tmp/pkg.bin" is kept as "pkg.bin.refused" in the log folder.
  return KeepRefusedFile(packagePath, platform::FileNameOf(packagePath) + ".refused", logFolder);
}
