/*
 * Tests Trim and EqualsNoCase, and the link rules of IPrompt: which targets IsOpenableLink lets a
 * prompt open, and how a prompt that cannot show a link box folds the links into its message text
 * as lines.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "common/prompt.h"

namespace {

TEST(TextTest, TrimAndCompareWithoutCase) {
  EXPECT_EQ(Trim("  a b \t"), "a b");
  EXPECT_EQ(Trim("\t \t"), "");
  // A second argument names the characters to strip, here adding the carriage return.
  EXPECT_EQ(Trim("value\r", " \t\r"), "value");
  EXPECT_EQ(Trim("\nx\n"), "\nx\n");  // only the blanks asked for
  EXPECT_TRUE(EqualsNoCase("Proxy-Authorization", "proxy-AUTHORIZATION"));
  EXPECT_FALSE(EqualsNoCase("Path", "Paths"));
  EXPECT_FALSE(EqualsNoCase("a", "b"));
}

TEST(PromptLinkTest, OnlyWebPagesMayBeOpened) {
  struct Case {
    const char* target;
    bool openable;
  };
  // Only http and https targets with a nonempty host and no spaces or control characters pass; the
  // scheme matches without case, while other schemes, bare paths, option-like text and empty hosts
  // fail.
  for (const Case& c : {Case{"http://www.kaltosoft.com/pay?x=1", true}, Case{"HTTPS://host", true},
                        Case{"https://h:8443/a#b", true}, Case{"file:///etc/passwd", false},
                        Case{"javascript:alert(1)", false}, Case{"/usr/bin/xterm", false},
                        Case{"--help", false}, Case{"http://", false}, Case{"http:///path", false},
                        Case{"smb://server/share", false}, Case{"http://host/a b", false},
                        Case{"http://host/\nx", false}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(IPrompt::IsOpenableLink(c.target), c.openable);
  }
}

TEST(PromptLinkTest, WithoutLinkBoxTheLinksAreLinesOfTheText) {
  CSilentPrompt silent;
  // A silent prompt shows nothing and answers Cancel to a Retry/Cancel question.
  EXPECT_EQ(silent.ShowLinkMessage("text", "c", {{"a", "http://x"}}, PromptButtons::kRetryCancel,
                                   PromptIcon::kExclamation),
            PromptAnswer::kCancel);
  // Each link becomes a line "label: url" after the text, in the order given.
  EXPECT_EQ(IPrompt::LinkMessageText("text", {{"pay", "http://x/p"}, {"help", "https://y"}}),
            "text\npay: http://x/p\nhelp: https://y");
}

}  // namespace
