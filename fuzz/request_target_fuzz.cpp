// The rule for the panel's base URL (a request target).
//
// Properties:
// - a message is `parse "VALUE": REASON` with the value quoted, so it holds no raw control
//   character whatever the value held, and is valid UTF-8;
// - a value with a control character never passes;
// - the query is never checked: adding one does not change the outcome;
// - a path that passes also passes after a scheme, with or without a host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "check.h"
#include "updater/config/syntax.h"

namespace {

bool HasControl(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool Passes(const std::string& value) {
  return kolvo::updater::CheckRequestTarget(value).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const kolvo::Status checked = kolvo::updater::CheckRequestTarget(value);
  if (!checked) {
    const std::string& message = checked.error().message();
    KOLVO_FUZZ_CHECK(message.starts_with("parse " + kolvo::QuoteText(value) + ": "));
    KOLVO_FUZZ_CHECK(!HasControl(message));
    KOLVO_FUZZ_CHECK(kolvo::fuzz::IsValidUtf8(message));
  }
  if (HasControl(value)) {
    KOLVO_FUZZ_CHECK(!checked);
    return 0;
  }

  // A query full of what would fail anywhere else.
  if (value != "*" && value.find('?') == std::string::npos) {
    KOLVO_FUZZ_CHECK(Passes(value + "?%zz [::1]:x@/\\#") == checked.has_value());
  }

  // Where the value is a path, it is the same path after a host.
  if (checked && value.starts_with('/') && !value.starts_with("//")) {
    KOLVO_FUZZ_CHECK(Passes("http://panel.example:8080" + value));
    KOLVO_FUZZ_CHECK(Passes("https:" + value));
  }
  return 0;
}
