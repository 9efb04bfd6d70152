// Whether a delivered package is the vendor's own: with a public key in live.conf, the
// signature made with the vendor's secret key is fetched from the package's download
// servers and checked over the whole file. Runs on the thread that starts the
// installer, after the MD5 checks; an MD5 only proves the bytes arrived as the server
// described them, the signature that the vendor made them.
#pragma once

#include <string>
#include <vector>

enum class PackageTrust {
  kNoKey,     // no key is set: packages are not signed, nothing was checked
  kVerified,  // the signature verifies; the trusted comment is logged
  kRefused,   // no signature could be fetched, or it does not verify: never run it
};

// The address of the signature of the package at `packageUrl`: ".minisig" appended to
// its path, before a query when there is one.
std::string SignatureUrlOf(const std::string& packageUrl);

// Checks the file at `packagePath` against `publicKey` (the key line from live.conf;
// empty: kNoKey) with the signature fetched from the first of `packageUrls` that
// serves one. kRefused is logged with why, and `why` holds it for the person at the
// screen.
PackageTrust CheckPackageTrust(const std::string& publicKey,
                               const std::vector<std::string>& packageUrls,
                               const std::string& packagePath, std::string& why);

// Keeps a refused package beside the log for inspection, as "<name>.refused" without
// any execute permission; false (logged) when it cannot be copied.
bool KeepRefusedPackage(const std::string& packagePath, const std::string& logFolder);
