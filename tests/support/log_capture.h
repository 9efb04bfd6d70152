// What the process-wide log received since this object was made.
#pragma once

#include <sstream>
#include <string>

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

}  // namespace kttest
