/*
 * Exercises conversion between named character sets: a round trip between UTF-8 and GBK with set
 * names in either case, invalid input bytes turned into '?', failure on an unknown set, and the
 * ANSI conversions under a UTF-8 locale.
 */
#include "platform/code_page.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePageTest, GbkAndUtf8RoundTrip) {
  // "在线升级" in UTF-8 and in GBK.
  const std::string utf8 = "\xE5\x9C\xA8\xE7\xBA\xBF\xE5\x8D\x87\xE7\xBA\xA7";
  const std::string gbk = "\xD4\xDA\xCF\xDF\xC9\xFD\xBC\xB6";
  std::string text = utf8;
  ASSERT_TRUE(platform::ConvertCodePage(text, "UTF-8", "GBK"));
  EXPECT_EQ(text, gbk);
  ASSERT_TRUE(platform::ConvertCodePage(text, "gbk", "utf-8"));
  EXPECT_EQ(text, utf8);
}

TEST(CodePageTest, InvalidBytesBecomeQuestionMarksAndUnknownSetsFail) {
  std::string text = "ok\xFF!";
  ASSERT_TRUE(platform::ConvertCodePage(text, "UTF-8", "GBK"));
  EXPECT_EQ(text, "ok?!");
  std::string unchanged = "abc";
  EXPECT_FALSE(platform::ConvertCodePage(unchanged, "UTF-8", "NO-SUCH-SET"));
  EXPECT_EQ(unchanged, "abc");
}

TEST(CodePageTest, AnsiIsTheIdentityUnderUtf8) {
  // The ANSI set follows the process locale, so the identity check only means something when that
  // locale is UTF-8.
  if (platform::AnsiCodeset() != "UTF-8") GTEST_SKIP() << "locale is " << platform::AnsiCodeset();
  std::string text = "\xE5\x9C\xA8 x";
  EXPECT_TRUE(platform::AnsiToUtf8(text));
  EXPECT_TRUE(platform::Utf8ToAnsi(text));
  EXPECT_EQ(text, "\xE5\x9C\xA8 x");
}

}  // namespace
