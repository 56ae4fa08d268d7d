#pragma once
// Byte-level ASCII helpers: classes, case folding and hex digits. They never depend on the
// locale, so protocol text (header names, schemes, digests, numbers) is judged the same way on
// every host. Unicode-aware trimming and lower-casing live in base/text.

#include <algorithm>
#include <string>
#include <string_view>

namespace kolvo::ascii {

inline constexpr char kLowerHex[] = "0123456789abcdef";

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

constexpr bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit; only meaningful when IsHexDigit(c).
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr char ToLower(char c) {
  return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ToLower(c);
  return out;
}

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ToLower(x) == ToLower(y); });
}

// Appends the two lower-case hex digits of `b`.
inline void AppendHex(std::string& out, unsigned char b) {
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Lower-cases the first letter of a sentence-like message ("No such file" -> "no such file"),
// but leaves an initialism alone ("SSL ..." stays as it is).
inline std::string LowerFirstLetter(std::string text) {
  if (!text.empty() && IsUpper(text[0]) && !(text.size() > 1 && IsUpper(text[1]))) {
    text[0] = ToLower(text[0]);
  }
  return text;
}

}  // namespace kolvo::ascii
