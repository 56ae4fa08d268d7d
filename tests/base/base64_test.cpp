#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kolvo {
namespace {

// One value, one spelling: everything but the canonical text is refused, so a signature or key
// cannot be written two ways.
TEST(Base64Test, DecodesOnlyTheCanonicalText) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
      {"QQ", std::nullopt},        // padding missing
      {"QR==", std::nullopt},      // stray bits in the last character
      {"QQ==QQ==", std::nullopt},  // padding inside
      {" QQ==", std::nullopt},
      {"QQ==\n", std::nullopt},
      {"QU\nJD", std::nullopt},
      {"QUJ*", std::nullopt},
      {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.want) << '"' << c.text << '"';
    if (c.want) {
      EXPECT_EQ(EncodeBase64(*c.want), c.text);
    }
  }
}

}  // namespace
}  // namespace kolvo
