// Parsers for the parts of an HTTP/1.1 response that come from a server the updater
// does not control: header lines of a received head, the Content-Range value and the
// size line of a chunked body. All of them take any bytes and answer "not found" or
// "malformed" instead of reading past their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The value of the first header line whose name is `name` (ASCII case-insensitive)
// followed by ':', with blanks around it trimmed. Only whole names at the start of a
// line count: "X-Content-Length" is not "Content-Length", a value that mentions the
// name is not the header. The status line is never taken for a header.
std::optional<std::string_view> FindHeaderLine(std::string_view head, std::string_view name);

// Whether the head's Transfer-Encoding ends in "chunked" (any letter case): the body
// is then framed in chunks, whatever Content-Length says.
bool IsChunkedHead(std::string_view head);

// The Content-Length value as a count: decimal digits only (at most 18). False for
// anything else, so a malformed length is never trusted to end a body early.
bool ParseContentLength(std::string_view value, int64_t& length);

// Whether the Connection value names `token` ("close", "keep-alive"), in any letter
// case, among its comma-separated items.
bool ConnectionHasToken(std::string_view value, std::string_view token);

// "bytes <first>-<last>/<total>" with total "*" when the server does not know it.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;  // -1: "*"
};
// False for anything else, including last < first, a total not beyond last, and
// numbers that do not fit 63 bits.
bool ParseContentRange(std::string_view value, ContentRange& range);

// The size of a chunk from its size line (hexadecimal, optionally followed by ";"
// extensions; the line end already removed). False for a line without digits, with
// other characters, or a size beyond 60 bits.
bool ParseChunkSizeLine(std::string_view line, int64_t& size);
