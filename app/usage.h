// What the updater says about itself when asked on the command line: the usage text
// of --help and the version of --version. A host never passes these; a person at a
// terminal does, and gets the answer on standard output without any upgrade starting.
#pragma once

#include <string>

// The updater's own version.
inline constexpr const char* kUpdaterVersion = "1.0.0";

enum class InfoRequest {
  kNone,     // a launch line (or anything else): the upgrade runs as the host asked
  kHelp,     // --help or -h
  kVersion,  // --version or -V
};

// Only a lone first argument asks: a launch line is never taken for a question.
InfoRequest InfoRequestOf(int argc, const char* const* argv);

// The --help text: what the program is for, the launch line's form, the options, the
// exit statuses and where the log and the settings are. Ends with a line break.
std::string UsageText();

// "KTLiveUpgrade <version>" and a line break.
std::string VersionText();
