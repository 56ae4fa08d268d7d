#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kolvo {
namespace {

TEST(QuoteTextTest, EscapesWhatDoesNotPrint) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"/etc/kolvo-node/updater.yaml", R"("/etc/kolvo-node/updater.yaml")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\xff\xc3", R"("\xff\xc3")"},                                 // not UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // prints as is
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc2\xa0|\xc2\x85|\xe2\x80\xa8", R"("\u00a0|\u0085|\u2028")"},
      {"\xef\xbb\xbf\xe2\x80\x8b", R"("\ufeff\u200b")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  // Streaming the wanted text names which case failed.
  for (const auto& tc : cases)
    EXPECT_EQ(QuoteText(tc.in), tc.want) << tc.want;
}

}  // namespace
}  // namespace kolvo
