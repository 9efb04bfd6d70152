/*
 * Table-driven checks of the header-parsing helpers: finding a header line by name, deciding
 * whether a head is chunked, and parsing Content-Range, chunk-size and Content-Length values and
 * Connection tokens. Each row names its input in SCOPED_TRACE, so a failure shows which one broke.
 */
#include "http/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace kttest {
namespace {

TEST(FindHeaderLineTest, TakesWholeNamesAtLineStartsOnly) {
  const std::string head =
      "HTTP/1.1 200 OK\r\n"
      "X-Content-Length: 1\r\n"
      "content-length:   42  \r\n"
      "Content-Length: 7\r\n"
      "Note: Range: no\r\n"
      "Empty:\r\n"
      "\r\n";
  struct Case {
    const char* name;
    bool found;
    const char* value;
  };
  // Names match whole, at line starts and in any case. The first matching line wins with its
  // spaces trimmed, giving "42" rather than the later 7. A name inside another header's value is
  // not found, and an empty value comes back empty.
  for (const Case& c : {Case{"Content-Length", true, "42"}, Case{"Range", false, ""},
                        Case{"Empty", true, ""}, Case{"HTTP/1.1 200 OK", false, ""},
                        Case{"Note", true, "Range: no"}, Case{"", false, ""}}) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> value = FindHeaderLine(head, c.name);
    ASSERT_EQ(value.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*value, c.value);
    }
  }
  EXPECT_FALSE(FindHeaderLine("Content-Length: 5", "Content-Length"));  // a status line
}

TEST(IsChunkedHeadTest, LastCodingDecides) {
  struct Case {
    const char* head;
    bool chunked;
  };
  // Only the last listed coding counts, compared without regard to case: "gzip, CHUNKED" is
  // chunked while "chunked, gzip" is not, and a name that merely ends in Transfer-Encoding is
  // ignored.
  for (const Case& c : {Case{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
                        Case{"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\n", true},
                        Case{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false},
                        Case{"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n", false},
                        Case{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false}}) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(IsChunkedHead(c.head), c.chunked);
  }
}

TEST(ParseContentRangeTest, AcceptsOnlyWellFormedRanges) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first, last, total;
  };
  for (const Case& c : {
           // Accepted ranges need first <= last < total; a total of * comes back as -1, and
           // leading spaces, a capitalised unit and values past 32 bits are fine. A missing
           // number, a negative start, trailing junk, no space after the unit or digits
           // overflowing 64 bits are refused.
           Case{"bytes 0-99/100", true, 0, 99, 100},
           Case{"  Bytes 1000-4999/*", true, 1000, 4999, -1},
           Case{"bytes 4294967296-4294967305/4294967306", true, 4294967296, 4294967305,
                4294967306},
           Case{"bytes 5-4/100", false, 0, 0, 0},
           Case{"bytes 0-99/99", false, 0, 0, 0},
           Case{"bytes */100", false, 0, 0, 0},
           Case{"bytes 0-/100", false, 0, 0, 0},
           Case{"bytes -5-9/100", false, 0, 0, 0},
           Case{"items 0-9/100", false, 0, 0, 0},
           Case{"bytes0-9/100", false, 0, 0, 0},
           Case{"bytes 0-9/100x", false, 0, 0, 0},
           Case{"bytes 0-9999999999999999999/99999999999999999999", false, 0, 0, 0},
           Case{"", false, 0, 0, 0},
       }) {
    SCOPED_TRACE(c.value);
    ContentRange range;
    ASSERT_EQ(ParseContentRange(c.value, range), c.ok);
    if (c.ok) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
      EXPECT_EQ(range.total, c.total);
    }
  }
}

TEST(ParseChunkSizeLineTest, ReadsHexadecimalSizes) {
  struct Case {
    const char* line;
    bool ok;
    int64_t size;
  };
  // Sizes are hex digits up to a ';' or space. Fifteen f's are accepted, but the 16-digit
  // "1000000000000000" is refused though its value would fit in int64_t; a 0x prefix, a sign or no
  // digits fail too.
  for (const Case& c : {Case{"0", true, 0}, Case{"1a", true, 26}, Case{"FF;name=value", true, 255},
                        Case{"10 ", true, 16}, Case{"fffffffffffffff", true, 0xfffffffffffffff},
                        Case{"1000000000000000", false, 0}, Case{"", false, 0},
                        Case{";ext", false, 0}, Case{"-1", false, 0}, Case{"0x10", false, 0},
                        Case{"g", false, 0}}) {
    SCOPED_TRACE(c.line);
    // Starting from -7 shows whether a successful parse really wrote the result.
    int64_t size = -7;
    ASSERT_EQ(ParseChunkSizeLine(c.line, size), c.ok);
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    }
  }
}

// A body's length decides where a kept connection's next answer starts: anything but
// plain digits is no length at all.
TEST(ParseContentLengthTest, TakesPlainDigitsOnly) {
  struct Case {
    const char* value;
    bool ok;
    int64_t length;
  };
  // Eighteen digits are accepted, but the 19-digit 10^18 is refused though it would fit in
  // int64_t; signs, lists, trailing letters and the empty string fail too.
  for (const Case& c : {Case{"0", true, 0}, Case{"1048576", true, 1048576},
                        Case{"999999999999999999", true, 999999999999999999},
                        Case{"1000000000000000000", false, 0}, Case{"", false, 0},
                        Case{"-1", false, 0}, Case{"12abc", false, 0}, Case{"1, 1", false, 0},
                        Case{"+5", false, 0}}) {
    SCOPED_TRACE(c.value);
    int64_t length = -7;
    ASSERT_EQ(ParseContentLength(c.value, length), c.ok);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(ConnectionHasTokenTest, FindsWholeItemsInAnyCase) {
  struct Case {
    const char* value;
    const char* token;
    bool found;
  };
  // Items are split at commas, trimmed and compared whole without regard to case: " keep-alive
  // ,Upgrade" has keep-alive, while "closed" and "not-close" do not have close.
  for (const Case& c : {Case{"close", "close", true}, Case{"Keep-Alive", "keep-alive", true},
                        Case{"TE, close", "close", true}, Case{" keep-alive ,Upgrade", "keep-alive", true},
                        Case{"closed", "close", false}, Case{"not-close", "close", false},
                        Case{"", "close", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ConnectionHasToken(c.value, c.token), c.found);
  }
}

}  // namespace
}  // namespace kttest
