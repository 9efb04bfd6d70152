/*
 * Gives a test a fresh folder under /tmp that is removed with all its contents when the object
 * goes, whole-file read and write helpers, and an environment variable set for a scope and
 * restored afterwards.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kttest {

TempDir::TempDir() {
  std::string base = "/tmp/kt-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, hence a writable string; path_ ends in '/' so callers
  // just append file names.
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base + "/";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is kept so the destructor puts it back, or unsets the name when it had none; a
  // null value unsets it for the scope.
  if (const char* old = std::getenv(name)) {
    hadValue_ = true;
    oldValue_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    ::setenv(name_.c_str(), oldValue_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace kttest
