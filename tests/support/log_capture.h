// What the process-wide log received since this object was made.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "common/log4c.h"
#include "common/text.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kttest {

class LogCapture {
 public:
  LogCapture() : start_(ReadFile(CLog4C::Instance().Path()).size()) {}
  std::string Text() const {
    std::string all = ReadFile(CLog4C::Instance().Path());
    return all.size() >= start_ ? all.substr(start_) : all;
  }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  size_t start_;
};

// How a log line names the thread that wrote it.
inline std::string TidTag(const std::string& hexTid) { return " TID:0x" + hexTid + " "; }
inline std::string OwnTid() { return TidTag(StrFormat("%x", platform::CurrentThreadId())); }

// The lines of `text` written by one of the threads tagged `tids`.
inline std::string LinesOf(const std::string& text, const std::vector<std::string>& tids) {
  std::istringstream in(text);
  std::string lines;
  for (std::string line; std::getline(in, line);) {
    for (const std::string& tid : tids) {
      if (line.find(tid) != std::string::npos) {
        lines += line + "\n";
        break;
      }
    }
  }
  return lines;
}

// The log lines that this thread wrote since construction. Tests of other processes
// write to the same log file at the same time; their lines are left out.
class ThreadLog {
 public:
  std::string Text() const { return LinesOf(capture_.Text(), {OwnTid()}); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  LogCapture capture_;
};

// The log lines of this thread and of the threads it started (found by the
// "Create '<name>' thread(0x<tid>) success!" lines this thread wrote) since
// construction: a task's own threads, without the lines of tests that other processes
// run at the same time.
class FamilyLog {
 public:
  std::string Text() const {
    const std::string all = capture_.Text();
    std::vector<std::string> tids{OwnTid()};
    std::istringstream scan(LinesOf(all, {OwnTid()}));
    for (std::string line; std::getline(scan, line);) {
      const size_t at = line.find(" thread(0x");
      if (at == std::string::npos || line.find(") success!", at) == std::string::npos) continue;
      const size_t start = at + 10;
      tids.push_back(TidTag(line.substr(start, line.find(')', start) - start)));
    }
    return LinesOf(all, tids);
  }

 private:
  LogCapture capture_;
};

}  // namespace kttest
