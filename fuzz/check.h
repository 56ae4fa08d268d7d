#pragma once
// What every fuzz target shares: a property check that stops the run with a message (libFuzzer
// keeps the input that broke it), and a UTF-8 check written apart from the program's decoder so
// that the two can be held against each other.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kolvo::fuzz {

[[noreturn]] inline void PropertyFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

#define KOLVO_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::kolvo::fuzz::PropertyFailed(__FILE__, __LINE__, #condition))

// The length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when there is none.
inline size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned long c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

inline bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The number of characters in `s` when every byte that starts no well-formed sequence counts as
// one character.
inline size_t CountCharacters(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    const size_t n = Utf8SequenceLength(s);
    s.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

}  // namespace kolvo::fuzz
