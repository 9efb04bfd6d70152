/*
 * Runs a program as a shell command inside a given folder. It feeds a text to standard input and
 * collects the exit status and both output streams through files in a temporary folder. RunTool is
 * RunProgram with the built release tool as the program.
 */
#include "tests/tools/tool_run.h"

#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace kttest {

namespace {

// Wraps the text in single quotes for the shell. Each embedded quote becomes '\'' (close the
// quote, an escaped quote, reopen the quote), so it's comes out as 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

ToolRun RunProgram(const std::string& folder, const std::string& program,
                   const std::vector<std::string>& args, const std::string& input) {
  TempDir streams;
  WriteFile(streams.File("in"), input);
  std::string command = "cd " + Quote(folder) + " && " + Quote(program);
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " <" + Quote(streams.File("in")) + " >" + Quote(streams.File("out")) + " 2>" +
             Quote(streams.File("err"));
  ToolRun run;
  const int raw = std::system(command.c_str());
  // The status stays -1 when system itself fails or when the child did not exit normally, for
  // example when a signal killed it.
  run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile(streams.File("out"));
  run.err = ReadFile(streams.File("err"));
  return run;
}

ToolRun RunTool(const std::string& folder, const std::vector<std::string>& args,
                const std::string& input) {
  return RunProgram(folder, KT_RELEASE_TOOL, args, input);
}

}  // namespace kttest
