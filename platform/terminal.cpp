#include "platform/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <iostream>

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

bool StdinLineWaiting() {
  pollfd input{0, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0;
}

bool StdoutIsTerminal() { return ::isatty(1) == 1; }

int StdoutColumns() {
  winsize size{};
  if (::ioctl(1, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

// Written by the signal handler, read by the console's loop: nothing else is safe there.
volatile std::sig_atomic_t stopSignal = 0;

void NoteStopSignal(int signal) {
  if (stopSignal == 0) stopSignal = signal;
}

}  // namespace

void InstallStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = NoteStopSignal;
  ::sigemptyset(&action.sa_mask);
  // Restarted system calls keep worker threads' socket and file I/O free of EINTR.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int StopSignalReceived() { return stopSignal; }

void ClearStopSignal() { stopSignal = 0; }

bool ReadStdinLineUnlessStopped(std::string& line) {
  if (StdinIsTerminal()) {
    // A terminal in canonical mode becomes readable once a whole line is there.
    pollfd input{0, POLLIN, 0};
    for (;;) {
      if (StopSignalReceived() != 0) return false;
      int ready = ::poll(&input, 1, 100);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;
    }
  }
  if (StopSignalReceived() != 0) return false;
  return ReadStdinLine(line);
}

}  // namespace platform
