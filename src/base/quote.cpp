#include "base/quote.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "base/text.h"

namespace kolvo {
namespace {

locale_t Utf8CType() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool IsInvalidByte(std::string_view s, char32_t c, size_t n) {
  return c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80;
}

void AppendHex(std::string& out, const char* prefix, unsigned long value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, value);
  out += buf;
}

// Format characters (general category Cf) and private-use code points: the C library counts them
// as graphic, but they render as nothing or as anything, so a log reader must see them escaped.
// Bidirectional overrides in particular could make a line read differently from what it holds.
bool IsFormatOrPrivateUse(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},    {0x2066, 0x206F},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

// Letters, marks, numbers, punctuation and symbols, plus the ASCII blank.
}  // namespace

bool IsPrintableRune(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (IsUnicodeSpace(c) || IsFormatOrPrivateUse(c)) return false;
  locale_t loc = Utf8CType();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswgraph_l(static_cast<wint_t>(c), loc) != 0;
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [c, n] = DecodeRune(text);
    if (IsInvalidByte(text, c, n)) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
    } else {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x", c, 2);
          } else if (IsPrintableRune(c)) {
            out.append(text.substr(0, n));
          } else if (c <= 0xFFFF) {
            AppendHex(out, "\\u", c, 4);
          } else {
            AppendHex(out, "\\U", c, 8);
          }
      }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace kolvo
