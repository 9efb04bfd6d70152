/*
 * Formats printf-style text into strings and trims, lower-cases, compares and splits text byte by
 * byte, folding case with tolower on each byte taken as unsigned char.
 */
#include "common/text.h"

#include <cctype>
#include <cstdio>

std::string StrFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = StrFormatV(format, args);
  va_end(args);
  return result;
}

std::string StrFormatV(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf consumes `args`, so a second pass for long output needs this untouched
  // copy.
  va_copy(copy, args);
  char stackBuffer[512];
  // The result is the full length without the terminator; a negative result (a formatting error)
  // leaves the string empty.
  int needed = std::vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
  std::string result;
  if (needed >= 0 && static_cast<size_t>(needed) < sizeof(stackBuffer)) {
    result.assign(stackBuffer, static_cast<size_t>(needed));
  } else if (needed >= 0) {
    // The extra byte is room for the null vsnprintf always writes: a 600-character result is
    // written into 601 bytes, then cut back to 600.
    result.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(result.data(), result.size(), format, copy);
    result.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  return result;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  // With text "  ab " and blanks " \t", first is 2 and last is 3, giving "ab".
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    // Each separator ends a piece, so "a,,b" gives "a", "", "b", and a trailing separator gives a
    // trailing empty piece.
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}
