#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kolvo {
namespace {

// What a command said last, for a one-line message: the last line that is not blank, trimmed,
// cut short without splitting a UTF-8 sequence.
TEST(LastLineTest, LastNonBlankLineTrimmedAndCut) {
  struct Case {
    std::string output;
    size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case kCases[] = {
      {"", 200, ""},
      {" \n\t\n", 200, ""},
      {"only", 200, "only"},
      {"first\nsecond\n", 200, "second"},
      {"first\n  second \r\n\n   \n", 200, "second"},
      {"abcdef", 4, "abcd"},
      {"ab" + euro + "cd", 4, "ab"},
      {"ab" + euro + "cd", 5, "ab" + euro},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LastLine(c.output, c.max), c.want) << c.output;
  }
}

}  // namespace
}  // namespace kolvo
