// The check of a release's download servers ("mirrors") before the release goes out:
// each mirror is asked what the updater will ask it, over the updater's own HTTP client
// and TLS, and every answer that would make the updater drop that mirror is named. A
// mirror passes when it speaks TLS with a certificate the updater trusts (for https),
// answers ranged requests with exactly the range asked, holds the package's bytes at
// the offsets read (the first, the last and some between), and gives the package's
// signature beside it (verified with the vendor's key when one is given, and bound to
// the release's version and file name when those are given).
//
// Connections go straight to the mirrors, never through a proxy. The CA file in force
// is the process's (SetTlsCaFile in common/tls_channel.h; empty: the system's store).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/package_signature.h"

enum class MirrorFault {
  kUnreachable,     // no connection, or no complete answer
  kBadCertificate,  // the TLS handshake failed: self-signed, another host, expired, ...
  kPackageMissing,  // the package's URL answered with an error status
  kIgnoresRanges,   // a ranged request answered with the whole file or another range
  kWrongSize,       // the mirror's file is not as long as the package
  kWrongBytes,      // bytes read from the mirror differ from the package's
  kNoSignature,     // <URL>.minisig is not there
  kBadSignature,    // the signature does not verify with the key
  kWrongTokens,     // the signature is for another version or file
};

// The words the report shows for a fault ("ignores ranges").
const char* MirrorFaultName(MirrorFault fault);

struct MirrorFinding {
  MirrorFault fault;
  std::string detail;
};

struct MirrorCheckOptions {
  // The package as the vendor built it; the mirrors' bytes are compared with it and its
  // signature is verified over it.
  std::string packagePath;
  // The vendor's keys; empty: the signature is only looked for.
  std::vector<MinisignPublicKey> keys;
  // The release's version; empty: the trusted comment's tokens are not checked. The
  // expected "file:" token is the file name in each mirror's URL path, as the updater
  // expects it (FileNameOfUrl in fileupdate/vendor_signature.h).
  std::string version;
  // Limit of a connect, and of each wait for an answer.
  int timeoutMs = 20000;
  // How many bytes each ranged read compares.
  int64_t probeLength = 4096;
};

struct MirrorReport {
  std::string url;
  std::vector<MirrorFinding> faults;
  // What was seen without being a fault ("signature not verified: no key given").
  std::vector<std::string> notes;
  bool Ok() const { return faults.empty(); }
  bool Has(MirrorFault fault) const;
};

// Asks the mirror at `url` (the package's download URL there). Never throws; every
// failure is a finding in the report.
MirrorReport CheckMirror(const std::string& url, const MirrorCheckOptions& options);

// The report as the tool prints it: "<url>: ok", or "<url>:" followed by one indented
// line per fault ("  ignores ranges: ...") and per note.
std::string FormatMirrorReport(const MirrorReport& report);
