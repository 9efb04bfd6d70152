/*
 * Checks one download mirror the way the updater would use it, and records every problem it meets
 * as a finding in a MirrorReport. CheckMirror sets the order of the steps. It parses the URL,
 * makes a bare TLS handshake for https, opens the local package and runs CheckPackage, which
 * compares ranged reads with the package. Only when the mirror could be read at all does
 * CheckSignature fetch and verify the signature file beside it. Fetch and ShakeHands do the
 * network work and ProbeRanges picks the offsets. Findings are appended to the shared report in
 * the order they are found, and FormatMirrorReport turns the report into the printed text.
 */
#include "tools/release/mirror_check.h"

#include <algorithm>
#include <cerrno>

#include "common/text.h"
#include "common/tls_channel.h"
#include "common/url.h"
#include "fileupdate/vendor_signature.h"
#include "http/http_head.h"
#include "http/http_socket.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace {

// One answer of a mirror, as much of it as the check needs.
struct Answer {
  // Set once a response head arrives; while it is false, every other field keeps its default.
  bool answered = false;  // a response head arrived
  int status = 0;
  // True only when a Content-Range header was parsed into `range`; the bounds mean nothing
  // otherwise.
  bool hasRange = false;
  ContentRange range;
  int64_t contentLength = 0;
  std::string body;
  // True only when the server ended the body and no more than the caller's maxBody bytes were
  // read.
  bool bodyComplete = false;
};

// GET `url`, for bytes [first, last] when `first` >= 0 (asked the way the updater asks a
// server that ignored its own range header: ktrange and Range together); the body of a
// 2xx answer is read up to `maxBody` bytes.
Answer Fetch(const std::string& url, int64_t first, int64_t last, int64_t maxBody, int timeoutMs) {
  Answer answer;
  CHttpSocket socket;
  // The connect limit is set in whole seconds, at least one: 500 ms gives 1 s, and the default
  // 20000 ms gives 20 s.
  socket.SetConnectTimeout(std::max(1, timeoutMs / 1000));
  socket.SetReceiveTimeout(timeoutMs);
  socket.SetSendTimeout(timeoutMs);
  socket.SetHeadDeadline(timeoutMs);
  if (!socket.OpenRequest(url, kHttpGet)) return answer;
  if (first >= 0) {
    const std::string range =
        StrFormat("bytes=%lld-%lld", static_cast<long long>(first), static_cast<long long>(last));
    // Both headers carry the same text, e.g. "bytes=0-4095".
    socket.AddHeader("ktrange", range);
    socket.AddHeader("Range", range);
  }
  socket.SendRequest();
  // Without a head the answer keeps answered false, which callers treat as no answer at all.
  if (!socket.HasResponseHead()) return answer;
  answer.answered = true;
  answer.status = socket.GetStatusCode();
  bool present = false;
  answer.hasRange = socket.GetContentRange(answer.range, present);
  answer.contentLength = socket.GetContentLength();
  // An error status keeps no body; callers judge it by the status alone.
  if (answer.status < 200 || answer.status > 299) return answer;
  // A whole file sent instead of a range is not read: the status says enough.
  if (first >= 0 && answer.status == 200) return answer;
  char buffer[16 * 1024];
  // Reading goes on while the body is no longer than maxBody, so one more chunk can push it past
  // the limit. That overshoot is what marks an answer as too long below. With maxBody 0, a single
  // chunk is read and any byte in it ends the loop.
  while (static_cast<int64_t>(answer.body.size()) <= maxBody) {
    const int got = socket.Recv(buffer, sizeof(buffer));
    if (got <= 0) break;
    answer.body.append(buffer, static_cast<size_t>(got));
  }
  // With maxBody 4096, an ended 4096-byte body is complete. A 5000-byte body stops the loop once
  // it passes the limit and is not complete, even if the server finished sending.
  answer.bodyComplete = socket.BodyEnded() && static_cast<int64_t>(answer.body.size()) <= maxBody;
  return answer;
}

// The TLS handshake alone, as the updater's client makes it: false with `why` set, and
// `reached` telling whether the server took the connection at all.
bool ShakeHands(const ParsedUrl& url, int timeoutMs, bool& reached, std::string& why) {
  // Brackets around an IPv6 literal are removed for the resolver, so "[::1]" becomes "::1"; the
  // TLS channel below is given url.host as it stands.
  reached = false;
  std::string host = url.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::vector<platform::SocketAddress> addresses;
  if (const int error = platform::ResolveAddresses(host, url.port, false, addresses); error != 0) {
    why = "the name '" + host + "' was not found: " + platform::ResolverErrorText(error);
    return false;
  }
  // This text is what the caller gets when every address fails to give a socket or times out,
  // since those paths leave `why` as it is.
  why = "no address of '" + host + "' took the connection";
  for (const platform::SocketAddress& address : addresses) {
    platform::UniqueFd socket = platform::CreateSocketFor(address);
    if (!socket) continue;
    // Connects without blocking, so an address that never answers costs the time-out.
    platform::SetNonBlocking(socket.Get(), true);
    // EINPROGRESS or EINTR means the connect is still under way. The socket is awaited up to the
    // time-out, then its pending error tells how the connect ended. A time-out, or a failed query
    // of that error, moves on to the next address.
    int error = platform::ConnectAddress(socket.Get(), address);
    if (error == EINPROGRESS || error == EINTR) {
      if (platform::WaitReady(socket.Get(), true, timeoutMs) <= 0) continue;
      if (!platform::PendingError(socket.Get(), error)) continue;
    }
    if (error != 0) {
      why = "connecting to " + platform::FormatAddress(address) +
            " failed: " + platform::ErrorText(error);
      continue;
    }
    // The socket goes back to blocking mode with send and receive limits, so each read and write
    // of the handshake waits at most the time-out.
    platform::SetNonBlocking(socket.Get(), false);
    platform::SetReceiveTimeout(socket.Get(), timeoutMs);
    platform::SetSendTimeout(socket.Get(), timeoutMs);
    // From here on, a failure belongs to the TLS handshake, and CheckMirror reports it as a bad
    // certificate rather than as unreachable. Only the first address that connects is used.
    reached = true;
    CTlsChannel tls;
    return tls.Start(socket.Get(), url.host, url.port, why);
  }
  return false;
}

// The reads that compare the mirror's bytes: the first, the last and three between.
std::vector<std::pair<int64_t, int64_t>> ProbeRanges(int64_t size, int64_t length) {
  // Each start is clamped so that the read ends inside the file; duplicates are dropped and the
  // list is sorted. For size 10000 and length 4096, the starts 0, 2500, 5000, 7500 and 5904 become
  // 0, 2500, 5000, 5904 and 5904, giving four reads. A 100-byte file gives length 100 and the
  // single read 0-99.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  length = std::min(length, size);
  for (int64_t start : {int64_t{0}, size / 4, size / 2, 3 * size / 4, size - length}) {
    start = std::min(start, size - length);
    std::pair<int64_t, int64_t> range{start, start + length - 1};
    if (std::find(ranges.begin(), ranges.end(), range) == ranges.end()) ranges.push_back(range);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Same text as the Range header that Fetch sends, so each finding names the exact request.
std::string RangeText(int64_t first, int64_t last) {
  return StrFormat("bytes=%lld-%lld", static_cast<long long>(first), static_cast<long long>(last));
}

// Compares the mirror's package with the local one; false when the mirror cannot be
// read at all (nothing more is asked of it then).
bool CheckPackage(const std::string& url, const MirrorCheckOptions& options, int64_t size,
                  platform::File& package, MirrorReport& report) {
  auto fault = [&](MirrorFault kind, std::string detail) {
    report.faults.push_back({kind, std::move(detail)});
  };
  if (size == 0) {
    // An empty package has no range to ask for: the whole file must be empty.
    const Answer answer = Fetch(url, -1, -1, 0, options.timeoutMs);
    if (!answer.answered) {
      fault(MirrorFault::kUnreachable, "no answer (the log says why)");
      return false;
    }
    if (answer.status < 200 || answer.status > 299) {
      fault(MirrorFault::kPackageMissing, StrFormat("answered status %d", answer.status));
      return false;
    }
    if (!answer.body.empty()) fault(MirrorFault::kWrongSize, "the mirror's file is not empty");
    return true;
  }
  // Set once a size fault is recorded, so a short file or a wrong total is reported once, however
  // many reads run into it.
  bool sizeReported = false;
  // Reads whose bytes differ are collected here and reported as one finding after the loop.
  std::vector<std::string> differing;
  for (const auto& [first, last] : ProbeRanges(size, options.probeLength)) {
    const std::string asked = RangeText(first, last);
    const int64_t length = last - first + 1;
    // maxBody is the length of the range, so a body longer than asked is never complete.
    const Answer answer = Fetch(url, first, last, length, options.timeoutMs);
    if (!answer.answered) {
      fault(MirrorFault::kUnreachable, "no answer to " + asked + " (the log says why)");
      return false;
    }
    // 416 means the read starts beyond the mirror's end. The remaining reads still run, so ranges
    // inside the shorter file are still compared.
    if (answer.status == 416) {
      if (!sizeReported) {
        fault(MirrorFault::kWrongSize, StrFormat("%s is beyond the end of the mirror's file, which "
                                                 "is shorter than the package's %lld bytes",
                                                 asked.c_str(), static_cast<long long>(size)));
      }
      sizeReported = true;
      continue;
    }
    // Any other non-2xx status ends the check with false, so CheckMirror does not go on to the
    // signature.
    if (answer.status < 200 || answer.status > 299) {
      fault(MirrorFault::kPackageMissing,
            StrFormat("%s answered status %d", asked.c_str(), answer.status));
      return false;
    }
    // A 200 answer to a ranged request carries the whole file, which Fetch did not read. Its
    // Content-Length is the only evidence of size, and no further reads are made; returning true
    // still lets the signature be checked.
    if (answer.status == 200) {
      fault(MirrorFault::kIgnoresRanges,
            StrFormat("%s was answered 200 with the whole file instead of 206 with the range",
                      asked.c_str()));
      if (answer.contentLength > 0 && answer.contentLength != size) {
        fault(
            MirrorFault::kWrongSize,
            StrFormat("the mirror's file has %lld bytes, the package %lld",
                      static_cast<long long>(answer.contentLength), static_cast<long long>(size)));
      }
      return true;
    }
    // A 2xx other than 200 must say which range it carries; without that the bytes cannot be
    // placed, and the remaining reads are skipped.
    if (!answer.hasRange) {
      fault(MirrorFault::kIgnoresRanges,
            StrFormat("%s was answered %d without a Content-Range", asked.c_str(), answer.status));
      return true;
    }
    // A range other than the one asked, e.g. bytes 0-9999 for bytes=0-4095, counts as ignoring
    // ranges.
    if (answer.range.first != first || answer.range.last != last) {
      fault(MirrorFault::kIgnoresRanges,
            StrFormat("%s was answered with bytes %lld-%lld", asked.c_str(),
                      static_cast<long long>(answer.range.first),
                      static_cast<long long>(answer.range.last)));
      return true;
    }
    // Only a non-negative total is compared with the package's size.
    if (answer.range.total >= 0 && answer.range.total != size && !sizeReported) {
      fault(MirrorFault::kWrongSize,
            StrFormat("the mirror's file has %lld bytes, the package %lld",
                      static_cast<long long>(answer.range.total), static_cast<long long>(size)));
      sizeReported = true;
    }
    // A body that was cut short, or is longer or shorter than the range, counts as a broken answer
    // rather than as wrong bytes, and ends the check.
    if (!answer.bodyComplete || static_cast<int64_t>(answer.body.size()) != length) {
      fault(MirrorFault::kUnreachable,
            StrFormat("the answer to %s ended after %zu of %lld bytes", asked.c_str(),
                      answer.body.size(), static_cast<long long>(length)));
      return false;
    }
    std::string local(static_cast<size_t>(length), '\0');
    // A failed local read is recorded against this range and the loop goes on.
    if (package.ReadAt(first, local.data(), length) != length) {
      fault(MirrorFault::kWrongBytes, "the local package could not be read at " + asked);
      continue;
    }
    if (local != answer.body) differing.push_back(asked);
  }
  // The ranges are joined as "bytes=0-4095, bytes=5904-9999".
  if (!differing.empty()) {
    std::string list;
    for (const std::string& range : differing) list += (list.empty() ? "" : ", ") + range;
    fault(MirrorFault::kWrongBytes, "these reads differ from the package: " + list);
  }
  return true;
}

void CheckSignature(const std::string& url, const MirrorCheckOptions& options,
                    MirrorReport& report) {
  // The signature is fetched whole, not ranged; maxBody caps it at the largest size a signature
  // file may have.
  const std::string signatureUrl = SignatureUrlOf(url);
  const Answer answer =
      Fetch(signatureUrl, -1, -1, CVendorSignature::kMaxSignatureSize, options.timeoutMs);
  if (!answer.answered) {
    report.faults.push_back({MirrorFault::kNoSignature, signatureUrl + " gave no answer"});
    return;
  }
  // Only 200 counts; a 206 or any other 2xx is reported as no signature.
  if (answer.status != 200) {
    report.faults.push_back(
        {MirrorFault::kNoSignature,
         StrFormat("%s answered status %d", signatureUrl.c_str(), answer.status)});
    return;
  }
  // Incomplete covers both a body that was cut short and one larger than kMaxSignatureSize,
  // because Fetch stops reading past that limit.
  if (!answer.bodyComplete) {
    report.faults.push_back(
        {MirrorFault::kBadSignature,
         signatureUrl + " is not a signature file (cut short, or larger than one)"});
    return;
  }
  // With no keys, finding the signature is only recorded as a note, which leaves the report Ok.
  if (options.keys.empty()) {
    report.notes.push_back("the signature is there, but was not verified: no public key was given");
    return;
  }
  const SignatureCheck check = VerifyFileSignature(options.keys, answer.body, options.packagePath);
  if (!check.verified) {
    report.faults.push_back({MirrorFault::kBadSignature, check.why});
    return;
  }
  // Tokens are checked only after the signature has verified, since only then is the trusted
  // comment covered by the signature.
  if (options.version.empty()) return;
  const std::vector<std::string> expected = PackageTokens(url, options.version);
  // An empty `found` means the expected token is missing from the comment; otherwise it holds the
  // value found in its place.
  if (auto mismatch = FindTokenMismatch(check.trustedComment, expected)) {
    report.faults.push_back(
        {MirrorFault::kWrongTokens,
         mismatch->found.empty()
             ? StrFormat("the trusted comment \"%s\" has no %s", check.trustedComment.c_str(),
                         mismatch->expected.c_str())
             : StrFormat("it is for %s, not %s", mismatch->found.c_str(),
                         mismatch->expected.c_str())});
  }
}

}  // namespace

// Any value outside the nine enumerators falls through to "unknown".
const char* MirrorFaultName(MirrorFault fault) {
  switch (fault) {
    case MirrorFault::kUnreachable:
      return "unreachable";
    case MirrorFault::kBadCertificate:
      return "bad certificate";
    case MirrorFault::kPackageMissing:
      return "package missing";
    case MirrorFault::kIgnoresRanges:
      return "ignores ranges";
    case MirrorFault::kWrongSize:
      return "wrong size";
    case MirrorFault::kWrongBytes:
      return "wrong bytes";
    case MirrorFault::kNoSignature:
      return "no signature";
    case MirrorFault::kBadSignature:
      return "bad signature";
    case MirrorFault::kWrongTokens:
      return "signature for another release";
  }
  return "unknown";
}

// True when at least one finding has this kind; one check can record several findings of the same
// kind.
bool MirrorReport::Has(MirrorFault fault) const {
  return std::any_of(faults.begin(), faults.end(),
                     [fault](const MirrorFinding& finding) { return finding.fault == fault; });
}

MirrorReport CheckMirror(const std::string& url, const MirrorCheckOptions& options) {
  MirrorReport report;
  report.url = url;
  ParsedUrl parsed;
  // Anything other than an http or https URL gives a single unreachable finding, and nothing is
  // asked of the server.
  if (!ParseUrl(url, parsed) || (parsed.scheme != "http" && parsed.scheme != "https")) {
    report.faults.push_back({MirrorFault::kUnreachable, "not an http or https URL"});
    return report;
  }
  if (parsed.scheme == "https") {
    // The updater sends nothing to a server whose certificate fails: neither does this.
    bool reached = false;
    std::string why;
    if (!ShakeHands(parsed, options.timeoutMs, reached, why)) {
      // `reached` separates a server that failed the handshake from one that never took the
      // connection.
      report.faults.push_back(
          {reached ? MirrorFault::kBadCertificate : MirrorFault::kUnreachable, why});
      return report;
    }
  }
  // The package is opened again for each mirror. A missing or unreadable file is recorded as wrong
  // bytes against that mirror.
  const std::optional<uint64_t> size = platform::FileSize(options.packagePath);
  platform::File package;
  if (!size || !package.Open(options.packagePath, platform::File::Mode::kRead)) {
    report.faults.push_back({MirrorFault::kWrongBytes,
                             "the local package '" + options.packagePath + "' cannot be read"});
    return report;
  }
  // The signature is asked for only when CheckPackage got a usable answer from the mirror.
  if (!CheckPackage(url, options, static_cast<int64_t>(*size), package, report)) return report;
  CheckSignature(url, options, report);
  return report;
}

// A report with no faults but with notes prints "ok" followed by its notes; a report with faults
// prints a bare colon and no "ok".
std::string FormatMirrorReport(const MirrorReport& report) {
  if (report.Ok() && report.notes.empty()) return report.url + ": ok\n";
  std::string text = report.url + (report.Ok() ? ": ok\n" : ":\n");
  for (const MirrorFinding& finding : report.faults)
    text += std::string("  ") + MirrorFaultName(finding.fault) + ": " + finding.detail + "\n";
  for (const std::string& note : report.notes) text += "  note: " + note + "\n";
  return text;
}
