/*
 * Reads a password into the fixed buffer of Password without showing it. Read turns the terminal's
 * echo off through the scoped EchoOff for as long as the read lasts, and takes one byte at a time
 * up to the newline. The buffer is wiped with explicit_bzero before each read, when the line is
 * too long, and in the destructor.
 */
#include "tools/release/password_prompt.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Turns the terminal's echo off for as long as it lives.
class EchoOff {
 public:
  // When fd is not a terminal, tcgetattr fails and nothing changes. ECHONL keeps the newline
  // visible, and TCSAFLUSH discards input typed before the change.
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool Active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Password::~Password() {
  explicit_bzero(text_, sizeof(text_));
}

bool Password::SameAs(const Password& other) const {
  return View() == other.View();
}

bool Password::Read(const char* prompt, std::string& why) {
  explicit_bzero(text_, sizeof(text_));
  length_ = 0;
  const bool terminal = isatty(STDIN_FILENO) == 1;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  EchoOff echo(STDIN_FILENO);
  // A terminal whose echo cannot be turned off is refused rather than show the password; piped
  // input needs no change of echo.
  if (terminal && !echo.Active()) {
    why = "the terminal's echo cannot be turned off";
    return false;
  }
  // One byte per read, so nothing after the line is taken from standard input.
  for (;;) {
    char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      why = "reading the password failed";
      return false;
    }
    if (got == 0) {
      if (length_ > 0) break;
      why = "no password was given (end of input)";
      return false;
    }
    if (c == '\n') break;
    // At most kMaxLength bytes are kept, so the last byte of the zeroed buffer stays a terminator.
    if (length_ == kMaxLength) {
      why = "the password is too long";
      explicit_bzero(text_, sizeof(text_));
      length_ = 0;
      return false;
    }
    text_[length_++] = c;
  }
  // A CRLF line loses its '\r'. With piped input nothing ended the prompt's line, so a newline is
  // written to end it.
  if (length_ > 0 && text_[length_ - 1] == '\r') text_[--length_] = '\0';
  if (!terminal) std::fputc('\n', stderr);
  return true;
}
