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

}  // namespace platform
