/*
 * Orders two dotted version texts by walking both in step. It compares the leading number of each
 * part and moves past the next dot until a number differs or a text runs out.
 */
#include "fileupdate/version_compare.h"

#include <cctype>
#include <cstdint>

namespace {

// The decimal number at the start of `text` (0 when there is none); large numbers
// saturate instead of overflowing.
int64_t LeadingNumber(const std::string& text, size_t from) {
  int64_t value = 0;
  for (size_t i = from; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (value < (INT64_MAX - 9) / 10) value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

VersionOrder CompareVersion(const std::string& server, const std::string& local) {
  size_t s = 0;
  size_t l = 0;
  for (;;) {
    int64_t a = LeadingNumber(server, s);
    int64_t b = LeadingNumber(local, l);
    if (a > b) return VersionOrder::kNewer;
    if (a < b) return VersionOrder::kOlder;
    size_t sDot = server.find('.', s);
    size_t lDot = local.find('.', l);
    if (sDot == std::string::npos && lDot == std::string::npos) return VersionOrder::kSame;
    // Server "1.2" against local "1.2.0": the numbers are all equal, but the server text ends
    // first, so it is older.
    if (sDot == std::string::npos) return VersionOrder::kOlder;
    if (lDot == std::string::npos) return VersionOrder::kNewer;
    s = sDot + 1;
    l = lDot + 1;
  }
}
