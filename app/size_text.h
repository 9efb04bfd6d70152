// Byte counts as the user reads them.
#pragma once

#include <cstdint>
#include <string>

// "%.2f%s" of the value divided by 1024 while it is greater than 1024, with the unit
// "B", "KB", "MB" or "GB" (GB is the largest); a negative value reads as 0.
// 1024 reads "1024.00B", 1536 reads "1.50KB".
std::string FormatSizeText(int64_t bytes);
