// Small text helpers shared by every subsystem.
#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting into a string.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StrFormatV(const char* format, va_list args);
