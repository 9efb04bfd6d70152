#include "platform/terminal.h"

#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace platform {

bool StdinIsTerminal() { return ::isatty(0) == 1; }

bool ReadStdinLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ReadStdinSecret(std::string& line) {
  termios old{};
  bool restore = StdinIsTerminal() && ::tcgetattr(0, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  bool ok = ReadStdinLine(line);
  if (restore) {
    ::tcsetattr(0, TCSANOW, &old);
    std::cout << std::endl;
  }
  return ok;
}

}  // namespace platform
