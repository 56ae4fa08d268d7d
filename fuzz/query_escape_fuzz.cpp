// The escaping of the current version in the update check's query.
//
// Properties:
// - the escaped text holds none of " ", "#", "?", "&", "=" raw, and each "%" starts one of the
//   six escapes, so the query stays one parameter with no fragment;
// - decoding the escapes gives back the text exactly; every other byte passes unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "updater/panel/client.h"

namespace {

constexpr std::string_view kEscapes[] = {"%25", "%20", "%23", "%3F", "%26", "%3D"};
constexpr std::string_view kEscaped = "% #?&=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = kolvo::updater::UrlQueryEscape(text);
  KOLVO_FUZZ_CHECK(escaped.find_first_of(" #?&=") == std::string::npos);

  std::string decoded;
  for (size_t i = 0; i < escaped.size();) {
    if (escaped[i] != '%') {
      decoded += escaped[i++];
      continue;
    }
    const std::string_view escape = std::string_view(escaped).substr(i, 3);
    size_t which = 0;
    while (which < std::size(kEscapes) && kEscapes[which] != escape)
      ++which;
    KOLVO_FUZZ_CHECK(which < std::size(kEscapes));
    decoded += kEscaped[which];
    i += 3;
  }
  KOLVO_FUZZ_CHECK(decoded == text);
  return 0;
}
