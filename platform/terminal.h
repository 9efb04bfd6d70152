// The terminal of a console session.
#pragma once

#include <string>

namespace platform {

// True when standard input is a terminal someone can answer at.
bool StdinIsTerminal();
// One line from standard input without its line end; false at the end of input.
bool ReadStdinLine(std::string& line);
// The same with echo switched off on a terminal (for passwords).
bool ReadStdinSecret(std::string& line);

// True when a line typed on the terminal waits on standard input (a terminal in
// canonical mode is readable once a whole line is there): reading it does not block.
bool StdinLineWaiting();

// True when standard output is a terminal (a status line can be redrawn in place).
bool StdoutIsTerminal();
// The width of the terminal on standard output in columns, asked each time so that a
// resized window is followed; 0 when it is not a terminal or does not say.
int StdoutColumns();

// Makes SIGINT and SIGTERM only note their arrival, so that the console can stop the
// upgrade cooperatively. Each handler runs once: a second signal of the same kind
// ends the process the default way, for a user whose first request seems to hang.
void InstallStopSignalHandlers();
// The number of the first stop signal that arrived, or 0.
int StopSignalReceived();
// Forgets a noted stop signal (tests).
void ClearStopSignal();
// ReadStdinLine that also gives up (false) once a stop signal has arrived, so that a
// question on the terminal does not hold up Ctrl-C.
bool ReadStdinLineUnlessStopped(std::string& line);

}  // namespace platform
