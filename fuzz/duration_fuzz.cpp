// The duration syntax of the configuration's time settings.
//
// Properties:
// - a message starts "time: " and is plain ASCII without a line break or other C0 control (the
//   text is quoted byte by byte; DEL is the one control the quoting leaves as it is);
// - a sign works as a sign: "+" changes nothing and "-" negates, for every unsigned text;
// - a parsed value written back as a count of nanoseconds parses to the same value;
// - the setting a user of it gets (ParseDuration) is the parsed value when positive, else the
//   fallback.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "updater/config/config.h"
#include "updater/config/syntax.h"

namespace {

using std::chrono::nanoseconds;

bool IsAsciiWithoutC0(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kolvo::updater::ParseDurationText(text);

  constexpr nanoseconds kFallback(42);
  const nanoseconds used = kolvo::updater::ParseDuration(text, kFallback);
  if (!parsed) {
    const std::string& message = parsed.error().message();
    KOLVO_FUZZ_CHECK(message.starts_with("time: "));
    KOLVO_FUZZ_CHECK(IsAsciiWithoutC0(message));
    KOLVO_FUZZ_CHECK(used == kFallback);
    return 0;
  }
  KOLVO_FUZZ_CHECK(used == (parsed->count() > 0 ? *parsed : kFallback));

  const auto back = kolvo::updater::ParseDurationText(std::to_string(parsed->count()) + "ns");
  KOLVO_FUZZ_CHECK(back && *back == *parsed);

  if (!text.empty() && text[0] != '+' && text[0] != '-') {
    const auto plus = kolvo::updater::ParseDurationText("+" + text);
    KOLVO_FUZZ_CHECK(plus && *plus == *parsed);
    // The magnitude may reach 2^63 only when negative, so a negated text always parses.
    const auto minus = kolvo::updater::ParseDurationText("-" + text);
    KOLVO_FUZZ_CHECK(minus && minus->count() == -parsed->count());
  }
  return 0;
}
