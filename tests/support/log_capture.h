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

// The log lines that this thread wrote since construction. Tests of other processes
// write to the same log file at the same time; their lines are left out.
class ThreadLog {
 public:
  std::string Text() const {
    const std::string tid = StrFormat(" TID:0x%x ", platform::CurrentThreadId());
    std::istringstream in(capture_.Text());
    std::string mine;
    for (std::string line; std::getline(in, line);) {
      if (line.find(tid) != std::string::npos) mine += line + "\n";
    }
    return mine;
  }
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
    const std::string own = StrFormat(" TID:0x%x ", platform::CurrentThreadId());
    const std::string all = capture_.Text();
    std::vector<std::string> tids{own};
    std::istringstream scan(all);
    for (std::string line; std::getline(scan, line);) {
      if (line.find(own) == std::string::npos) continue;
      const size_t at = line.find(" thread(0x");
      if (at == std::string::npos || line.find(") success!", at) == std::string::npos) continue;
      const size_t start = at + 10;
      const size_t end = line.find(')', start);
      tids.push_back(" TID:0x" + line.substr(start, end - start) + " ");
    }
    std::istringstream in(all);
    std::string family;
    for (std::string line; std::getline(in, line);) {
      for (const std::string& tid : tids) {
        if (line.find(tid) != std::string::npos) {
          family += line + "\n";
          break;
        }
      }
    }
    return family;
  }

 private:
  LogCapture capture_;
};

}  // namespace kttest
