// The password of a secret key file, read as the minisign tool reads it: typed at the
// terminal without echo when standard input is one, else the next line of standard
// input (a script pipes it in). It lives in a fixed buffer that is wiped when it goes,
// and is never shown, logged or written anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class Password {
 public:
  static constexpr size_t kMaxLength = 1023;

  Password() = default;
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  std::string_view View() const { return std::string_view(text_, length_); }
  bool Empty() const { return length_ == 0; }
  bool SameAs(const Password& other) const;

  // Reads one password; `prompt` goes to standard error. False with `why` set at the
  // end of the input, for a line longer than kMaxLength, or when the terminal cannot
  // be read.
  bool Read(const char* prompt, std::string& why);

 private:
  char text_[kMaxLength + 1] = {};
  size_t length_ = 0;
};
