/*
 * Builds the launch command line and takes it apart. BuildCommandLine rejoins argv with argv[0]
 * quoted, and StripProgramPath drops that quoted path. SplitLaunchItems cuts the rest at colons,
 * and LeadingInteger and ParseRecordSource read the numbers and record sources.
 */
#include "app/launch_command.h"

#include <cctype>
#include <cstdlib>

std::string BuildCommandLine(int argc, const char* const* argv) {
  std::string line = "\"";
  // A missing or null argv[0] still yields a pair of empty quotes.
  line += argc > 0 && argv[0] != nullptr ? argv[0] : "";
  line += "\"";
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  return line;
}

std::string StripProgramPath(const std::string& commandLine, bool* stripped) {
  if (stripped != nullptr) *stripped = false;
  // The name must end the quoted path: a folder of the same name earlier in the path,
  // or the name inside an argument, does not count.
  const std::string marker = std::string(kApplicationName) + "\"";
  // Only the first occurrence of the name followed by a quote is considered.
  size_t pos = commandLine.find(marker);
  if (pos == std::string::npos) return commandLine;
  // "\"/opt/x/KTLiveUpgrade\" a:1:2" passes and yields "a:1:2". "\"/opt/MyKTLiveUpgrade\"" is
  // refused, because a letter stands before the name.
  if (pos > 0 && commandLine[pos - 1] != '/' && commandLine[pos - 1] != '"') return commandLine;
  size_t rest = pos + marker.size();
  while (rest < commandLine.size() && commandLine[rest] == ' ') ++rest;
  if (stripped != nullptr) *stripped = true;
  return commandLine.substr(rest);
}

std::vector<std::string> SplitLaunchItems(const std::string& tail) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t colon = tail.find(':', start);
    if (colon == std::string::npos) break;
    items.push_back(tail.substr(start, colon - start));
    start = colon + 1;
  }
  std::string last = tail.substr(start);
  // For "a::b:" the items are "a", "" and "b"; the empty remainder after the final colon is
  // dropped.
  if (!last.empty() && last != ":") items.push_back(last);
  return items;
}

long long LeadingInteger(const std::string& text) { return std::atoll(text.c_str()); }

RecordSource ParseRecordSource(const std::string& item) {
  RecordSource source;
  size_t digits = 0;
  while (digits < item.size() && std::isdigit(static_cast<unsigned char>(item[digits]))) ++digits;
  // "123abc" gives address 123, while "00" or "shm_x" gives 0 and is used whole as a mapping name.
  uint64_t value = digits > 0 ? std::strtoull(item.substr(0, digits).c_str(), nullptr, 10) : 0;
  if (value != 0) {
    source.isAddress = true;
    source.address = value;
  } else {
    source.mappingName = item;
  }
  return source;
}
