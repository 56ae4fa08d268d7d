/*
 * Reads UTF-8 one character at a time through DecodeRune, which rejects overlong, surrogate and
 * out-of-range forms and reports any bad byte as U+FFFD of length one, so every loop advances.
 * Trimming and blank tests use the set IsUnicodeSpace accepts. Lower-casing re-encodes each
 * character with AppendUtf8 through a C.UTF-8 locale made once. FormatDuration only formats
 * numbers.
 */
#include "base/text.h"

#include <clocale>
#include <cwctype>

#include <locale.h>

#include "base/ascii.h"

namespace kolvo {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs a non-empty s. Example: E2 82 AC starts from 0x2, becomes 0x82, then 0x20AC, length 3. E0
// and F0 raise the second byte's floor so no overlong form passes, and F4 lowers its ceiling so
// nothing passes U+10FFFF.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr std::pair<char32_t, size_t> kInvalid{0xFFFD, 1};
  size_t len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A character cut short by the end of s is one invalid byte, so the caller skips only its lead
  // byte.
  if (s.size() < len) return kInvalid;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalid;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  while (!s.empty()) {
    // A bad byte decodes as U+FFFD, which is not a blank, so trimming stops there.
    auto [c, n] = DecodeRune(s);
    if (!IsUnicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  // Trailing: find the start of the last character.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    size_t steps = 0;
    // At most three continuation bytes can follow a lead byte, so the walk back stops after three.
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start, ++steps;
    }
    auto [c, n] = DecodeRune(s.substr(start));
    if (start + n != s.size()) {  // not one valid character: the last byte stands alone
      break;
    }
    if (!IsUnicodeSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool IsBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

namespace {
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    // This matches only a lone bad byte: a real U+FFFD in the input decodes with length 3 and is
    // lowered like any other character.
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += s[0];  // invalid byte: kept
    } else if (c < 0x80) {
      out += ascii::ToLower(static_cast<char>(c));
    } else {
      locale_t loc = Utf8Locale();
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
      AppendUtf8(out, lower);
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string LastLine(std::string_view output, size_t max_bytes) {
  std::string_view line;
  while (!output.empty()) {
    // Blank tails are passed over: "ok\n\n  \n" gives an empty tail, then "  ", then "", each cut
    // off together with its newline, and finally "ok" once no newline is left.
    const size_t newline = output.rfind('\n');
    line = TrimSpace(newline == std::string_view::npos ? output : output.substr(newline + 1));
    if (!line.empty() || newline == std::string_view::npos) break;
    output.remove_suffix(output.size() - newline);
  }
  if (line.size() > max_bytes) {
    size_t cut = max_bytes;
    // Backs off continuation bytes so no character is split: "é!" (C3 A9 21) with max_bytes 1
    // finds A9 at index 1 and cuts to an empty string, while with 2 it keeps "é".
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
      --cut;
    line = line.substr(0, cut);
  }
  return std::string(line);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == 0ns) return "0s";
  // Counted as unsigned: the most negative count has no positive twin.
  const bool negative = d < 0ns;
  uint64_t left =
      negative ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  constexpr uint64_t kMs = 1'000'000, kS = 1'000'000'000, kM = 60 * kS, kH = 60 * kM;
  std::string out = negative ? "-" : "";
  if (left < kS) {
    return out +
           (left % kMs == 0 ? std::to_string(left / kMs) + "ms" : std::to_string(left) + "ns");
  }
  // Zero hours or minutes are left out: 3'600'000'000'000ns gives "1h" and returns at the zero
  // check below.
  if (left >= kH) out += std::to_string(left / kH) + "h";
  left %= kH;
  if (left >= kM) out += std::to_string(left / kM) + "m";
  left %= kM;
  if (left == 0) return out;
  out += std::to_string(left / kS);
  if (const uint64_t fraction = left % kS; fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Pads to nine digits, then drops trailing zeros: a fraction of 5'000'000 becomes 005000000,
    // then 005, so 30'005'000'000ns prints 30.005s.
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace kolvo
