// What the process-wide log received since this object was made.
#pragma once

#include <string>

#include "common/log4c.h"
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

}  // namespace kttest
