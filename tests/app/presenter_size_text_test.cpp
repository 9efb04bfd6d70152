// Byte counts as the user reads them.
#include "app/size_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SizeTextTest, DividesWhileAboveOneKilobyte) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.00B"},
      {-5, "0.00B"},  // a negative count reads as nothing
      {1023, "1023.00B"},
      {1024, "1024.00B"},  // only a value above 1024 moves to the next unit
      {1025, "1.00KB"},
      {1536, "1.50KB"},
      {1048576, "1024.00KB"},
      {1572864, "1.50MB"},
      {int64_t{5} * 1024 * 1024 * 1024, "5.00GB"},
      {int64_t{3} * 1024 * 1024 * 1024 * 1024, "3072.00GB"},  // GB is the largest unit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSizeText(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
