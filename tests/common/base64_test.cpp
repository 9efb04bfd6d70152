/*
 * Checks Base64Encode and Base64Decode on the standard alphabet with "=" padding, then decoding's
 * handling of skipped bytes, blanks and bad text.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    // Pre-filled output shows that a successful decode replaces the string rather than appending
    // to it.
    std::string bytes = "stale";
    ASSERT_TRUE(Base64Decode(c.text, bytes)) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(Base64Test, DecodingSkipsLineBreaksAndControlBytesOneAndTwo) {
  std::string bytes;
  ASSERT_TRUE(Base64Decode("Zm9v\r\nYmFy\x01\x02\n", bytes));
  EXPECT_EQ(bytes, "foobar");
  // Decoding refuses text of a length that is not a multiple of four, a character outside the
  // alphabet, and a blank inside the text.
  for (const char* bad : {"Zm9", "Zm9v!mFy", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad, bytes)) << bad;
  }
}

TEST(Base64Test, BlanksAroundTheTextAreAllowed) {
  std::string bytes;
  ASSERT_TRUE(Base64Decode("  Zm9v\t", bytes));
  EXPECT_EQ(bytes, "foo");
  ASSERT_TRUE(Base64Decode("", bytes));
  EXPECT_EQ(bytes, "");
}

}  // namespace
