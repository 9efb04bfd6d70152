// kt-release, the vendor's tool for publishing a release: makes the signing key pair,
// signs the package and the program files, writes the package's block description for
// the upgrade-information service, and checks the download servers before the release
// goes out; it also makes the cipher keys of live.conf and checks received download
// reports.
// The formats are the updater's own (common/package_signing.h,
// common/package_signature.h, tools/release/block_description.h), so what the tool
// writes is what the updater checks.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Exit statuses of the tool.
inline constexpr int kReleaseOk = 0;
inline constexpr int kReleaseFailed = 1;  // the work failed, or a mirror has a fault
inline constexpr int kReleaseUsage = 2;   // the command line was wrong

// Runs the tool with `args` (the command line without the program name). What it made
// or found goes to `out`, messages to `err`; passwords are read from standard input
// (the terminal without echo). Never throws.
int RunReleaseTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
