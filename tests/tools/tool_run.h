// Runs the built kt-release as a vendor runs it: a real process with its command line,
// standard input from a text, and what it printed on each stream.
#pragma once

#include <string>
#include <vector>

namespace kttest {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `input` goes to the tool's standard input (a pipe, not a terminal). Runs in `folder`.
ToolRun RunTool(const std::string& folder, const std::vector<std::string>& args,
                const std::string& input = "");
// The same for any program (the real minisign), found on PATH.
ToolRun RunProgram(const std::string& folder, const std::string& program,
                   const std::vector<std::string>& args, const std::string& input = "");

}  // namespace kttest
