// The launch command line: the quoted program path, then
// "hostExeName:hostPid:updateInfoSource[:authInfoSource[:platform]]".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The program's name as the command line shows it.
inline constexpr const char* kApplicationName = "KTLiveUpgrade";

// The command line as one text: the quoted program path, a blank and the arguments
// joined by blanks.
std::string BuildCommandLine(int argc, const char* const* argv);

// The text behind the quoted program path. The path counts only when the program name
// stands right before its closing quote; otherwise the line is returned unchanged.
// `stripped` tells which happened.
std::string StripProgramPath(const std::string& commandLine, bool* stripped = nullptr);

// Splits at every ':'; empty items between colons are kept; a trailing empty item
// (the text ends with ':') is not.
std::vector<std::string> SplitLaunchItems(const std::string& tail);

// A record source is an address when its leading decimal digits give a non-zero
// number; anything else (including "0") names a shared-memory mapping.
struct RecordSource {
  bool isAddress = false;
  uint64_t address = 0;
  std::string mappingName;
};
RecordSource ParseRecordSource(const std::string& item);

// The leading decimal integer of a text (0 when none), as the launch line's numbers
// are read.
long long LeadingInteger(const std::string& text);
