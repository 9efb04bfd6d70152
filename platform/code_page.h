// Conversions between the local ANSI code page and UTF-8.
#pragma once

#include <string>

namespace platform {

// The character set of the user's locale ("UTF-8", "GBK", ...). The plain C locale
// counts as UTF-8, because every text the program carries is UTF-8 or ASCII.
const std::string& AnsiCodeset();

// Converts `text` from one character set to another. Bytes that cannot be converted
// become '?'. False when the pair of character sets is unknown (text unchanged).
bool ConvertCodePage(std::string& text, const std::string& from, const std::string& to);

// In-place conversions between the local code page and UTF-8; the identity under a
// UTF-8 locale.
bool AnsiToUtf8(std::string& text);
bool Utf8ToAnsi(std::string& text);

}  // namespace platform
