/*
 * Formats a byte count with two decimals and a binary unit.
 */
#include "app/size_text.h"

#include "common/text.h"

std::string FormatSizeText(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
  double value = bytes < 0 ? 0.0 : static_cast<double>(bytes);
  size_t unit = 0;
  // The unit stops at GB, so 5 TiB reads "5120.00GB".
  while (value > 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    value /= 1024.0;
    ++unit;
  }
  return StrFormat("%.2f%s", value, kUnits[unit]);
}
