// The check of a download report as the vendor's server receives it: the body, the
// address it was POSTed to and its "ClientSignStr" header. The updater signs the MD5
// text of address + body by encrypting it with the public report key; the secret half
// decrypts it again, and the report is the one sent when the two digests agree.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The fields of the report's entries, in the order the updater writes them.
inline constexpr const char* kReportFields[] = {
    "username", "platform", "hardwarecode", "productid", "versionfrom", "versionto", "filename"};

struct ReportCheck {
  bool signatureMatches = false;
  // Each entry's fields (name, value), kReportFields first, then any others.
  std::vector<std::vector<std::pair<std::string, std::string>>> entries;
  // Why the body is not the report's JSON array of objects; empty when it is.
  std::string bodyProblem;
};

// Checks `signature` over `address` + `body` with the secret report key `secretPem` and
// reads the entries. False with `why` set only when the key is unusable or the signature
// is not a cipher text at all; a signature that decrypts to another digest is a result
// (signatureMatches false), not a failure.
bool CheckUpgradeReport(const std::string& secretPem, const std::string& address,
                        const std::string& body, const std::string& signature, ReportCheck& check,
                        std::string& why);
