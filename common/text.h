// Small text helpers shared by every subsystem.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// printf-style formatting into a string.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StrFormatV(const char* format, va_list args);

#include <vector>

// ASCII case-insensitive equality (names of programs, hosts, headers).
bool EqualsNoCase(std::string_view a, std::string_view b);
// The text without the characters of `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks = " \t");
// The text with ASCII letters in lower case.
std::string Lower(std::string text);
// The pieces between `separator`s (an empty text gives one empty piece).
std::vector<std::string> Split(const std::string& text, char separator);
