#pragma once
// Small text helpers shared by every layer: Unicode white space, trimming, lower-casing.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kolvo {

// White space as Unicode defines it: ASCII space, \t \n \v \f \r, U+0085, U+00A0 and the
// Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t c);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its length in
// bytes; an invalid or truncated sequence gives U+FFFD with length 1. `s` must not be empty.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendUtf8(std::string& out, char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);
// The first value that is not blank, trimmed; empty when all are blank.
std::string FirstNonBlank(std::initializer_list<std::string_view> values);
// Lower-cases character by character with the Unicode simple case mapping; bytes that are not
// valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s);

// The last line of `output` that is not blank, trimmed and cut to at most `max_bytes` (never
// inside a UTF-8 sequence): what a command said last, for a one-line message.
std::string LastLine(std::string_view output, size_t max_bytes = 200);

// A duration as the configuration writes one, and as its parser reads it back: hours, minutes
// and seconds with the units that are not zero ("6h", "1m5s", "1h30m"), a fraction of a
// second after a point ("1.5s"); below a second whole milliseconds or nanoseconds ("300ms",
// "7ns"); "0s" for nothing.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kolvo
