#pragma once
// The oracle of the JSON targets: RapidJSON's DOM parser in its strict mode, apart from the
// program's own reading rules.

#include <string>

namespace kolvo::fuzz {

enum class JsonExtent {
  kWhole,       // the whole text is one value, white space around it allowed
  kFirstValue,  // only the first value counts; whatever follows is not looked at
};

// Whether `text` is JSON by RapidJSON's strict DOM parser. Two things that parser refuses are
// valid JSON all the same, and the program reads them: numbers beyond a double and escapes of
// lone high surrogates. Where the parser stops at one, it is replaced by a tame one of the same
// form and the parse tried again. With `utf8` the encoding must be valid too.
bool IsStrictJson(std::string text, JsonExtent extent, bool utf8 = false);

}  // namespace kolvo::fuzz
