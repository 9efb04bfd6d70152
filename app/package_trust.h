// Whether a delivered package is the vendor's own: with a public key in live.conf, the
// signature made with the vendor's secret key is fetched from the package's download
// servers and checked over the whole file, and its trusted comment must name this
// release ("version:<target version>") and this package ("file:<name in the download
// URL>"). Runs on the thread that starts the installer, after the MD5 checks; an MD5
// only proves the bytes arrived as the server described them, the signature that the
// vendor made them for this release.
#pragma once

#include <string>
#include <vector>

#include "fileupdate/vendor_signature.h"

using PackageTrust = VendorTrust;

// Checks the file at `packagePath` against `publicKey` (the key text from live.conf;
// empty: kNoKey) with the signature fetched from the first of `packageUrls` that
// serves one, for the release `versionTo`. kRefused is logged with why, and `why`
// holds it for the person at the screen.
PackageTrust CheckPackageTrust(const std::string& publicKey,
                               const std::vector<std::string>& packageUrls,
                               const std::string& packagePath, const std::string& versionTo,
                               std::string& why);

// Keeps a refused package beside the log for inspection, as "<name>.refused" without
// any execute permission; false (logged) when it cannot be copied.
bool KeepRefusedPackage(const std::string& packagePath, const std::string& logFolder);
