#pragma once
// Quoting of texts for messages and log lines: double quotes, backslash escapes for what would
// not show as itself.

#include <string>
#include <string_view>

namespace kolvo {

// Letters, marks, numbers, punctuation and symbols, plus the ASCII blank.
bool IsPrintableRune(char32_t c);

// The text in double quotes: \" and \\, \a \b \f \n \r \t \v, \xNN for other control
// characters, U+007F and bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for characters that
// do not print; printable characters as they are.
std::string QuoteText(std::string_view text);

}  // namespace kolvo
