/*
 * Scans raw HTTP response text through string_view slices, without copying, and checks every bound
 * before it indexes. Header lookup walks the text line by line from the second line. The value
 * parsers share a decimal reader capped at 18 digits and a trim that also removes a trailing
 * carriage return. ParseContentRange and ParseChunkSizeLine leave their output untouched on
 * failure, while ParseContentLength may leave a partial number in it.
 */
#include "http/http_head.h"

#include <cctype>

#include "common/text.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Header values end at the line end, which may still hold its '\r'.
std::string_view TrimValue(std::string_view text) { return Trim(text, " \t\r"); }

// A decimal number of at most 18 digits (so it cannot overflow); the text that
// follows is left in `text`.
bool TakeDecimal(std::string_view& text, int64_t& value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    // The check comes before the digit is added, so a 19th digit fails the whole number instead of
    // overflowing; 18 nines stay below 2^63.
    if (digits == 18) return false;
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  // An empty run of digits fails, so "" or "-5" is never read as zero.
  return digits > 0;
}

}  // namespace

std::optional<std::string_view> FindHeaderLine(std::string_view head, std::string_view name) {
  // Skip the status line: header lines start after the first line end.
  size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    size_t start = at + 1;
    size_t end = head.find('\n', start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The size check guards the index of ':'; a name followed by blanks before its colon does not
    // match.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        EqualsNoCase(line.substr(0, name.size()), name)) {
      return TrimValue(line.substr(name.size() + 1));
    }
    // When the last line has no '\n', end is npos and the loop stops after checking that line.
    at = end;
  }
  return std::nullopt;
}

bool ParseContentLength(std::string_view value, int64_t& length) {
  return TakeDecimal(value, length) && value.empty();
}

bool ConnectionHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // substr with npos takes the rest of the value, so the last item is checked too; "keep-alive,
    // Close" matches "close".
    if (EqualsNoCase(TrimValue(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsChunkedHead(std::string_view head) {
  std::optional<std::string_view> coding = FindHeaderLine(head, "Transfer-Encoding");
  if (!coding) return false;
  // The last coding decides how the body ends ("gzip, chunked").
  std::string_view value = *coding;
  size_t comma = value.rfind(',');
  // For "gzip, chunked" the value becomes "chunked"; for "chunked, gzip" it becomes "gzip" and the
  // head is not chunked.
  if (comma != std::string_view::npos) value = TrimValue(value.substr(comma + 1));
  return EqualsNoCase(value, "chunked");
}

bool ParseContentRange(std::string_view value, ContentRange& range) {
  value = TrimValue(value);
  constexpr std::string_view kUnit = "bytes";
  if (value.size() <= kUnit.size() || !EqualsNoCase(value.substr(0, kUnit.size()), kUnit) ||
      !IsBlank(value[kUnit.size()])) {
    return false;
  }
  value = TrimValue(value.substr(kUnit.size()));
  ContentRange parsed;
  // For example, "bytes 0-499/1000" gives first 0, last 499 and total 1000; "bytes 0-499/500" also
  // passes, but a total of 499 fails because it is not beyond last.
  if (!TakeDecimal(value, parsed.first) || value.empty() || value.front() != '-') return false;
  value.remove_prefix(1);
  if (!TakeDecimal(value, parsed.last) || value.empty() || value.front() != '/') return false;
  value.remove_prefix(1);
  if (value == "*") {
    parsed.total = -1;
  } else if (!TakeDecimal(value, parsed.total) || !value.empty() || parsed.total <= parsed.last) {
    return false;
  }
  // This check comes after the total, so ranges with "*" follow the same order rule.
  if (parsed.last < parsed.first) return false;
  range = parsed;
  return true;
}

bool ParseChunkSizeLine(std::string_view line, int64_t& size) {
  size_t semicolon = line.find(';');
  // Extensions after ';' are dropped and blanks around the digits trimmed, so "1a;name=x" gives
  // 26.
  std::string_view digits = TrimValue(line.substr(0, semicolon));
  // 15 hexadecimal digits are 60 bits: no chunk of a real body comes near.
  if (digits.empty() || digits.size() > 15) return false;
  int64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // With at most 15 digits the value stays below 2^60, so this cannot overflow.
    value = value * 16 + digit;
  }
  size = value;
  return true;
}
