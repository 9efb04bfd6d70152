#include "common/text.h"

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
  va_copy(copy, args);
  char stackBuffer[512];
  int needed = std::vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
  std::string result;
  if (needed >= 0 && static_cast<size_t>(needed) < sizeof(stackBuffer)) {
    result.assign(stackBuffer, static_cast<size_t>(needed));
  } else if (needed >= 0) {
    result.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(result.data(), result.size(), format, copy);
    result.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  return result;
}
