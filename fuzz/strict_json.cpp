#include "strict_json.h"

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>

#include <algorithm>
#include <utility>

namespace kolvo::fuzz {

namespace {

// Iterative, as the program's reader: deep nesting must not exhaust the stack.
constexpr unsigned kStrict = rapidjson::kParseIterativeFlag;

// Shortens every run of digits in the number at `at` to its first digit (its first two when it
// starts with "0", so "01" stays as wrong as "0123"), which keeps the grammar and brings the
// value within a double's range.
bool ShortenNumber(std::string& text, size_t at) {
  const size_t end = text.find_first_not_of("0123456789+-.eE", at);
  std::string number = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::string shorter;
  for (size_t i = 0; i < number.size();) {
    if (number[i] < '0' || number[i] > '9') {
      shorter += number[i++];
      continue;
    }
    const size_t run_end = std::min(number.find_first_not_of("0123456789", i), number.size());
    shorter += number.substr(i, std::min<size_t>(run_end - i, number[i] == '0' ? 2 : 1));
    i = run_end;
  }
  if (shorter == number) return false;
  text.replace(at, number.size(), shorter);
  return true;
}

// A lone high surrogate's escape becomes a plain escape of the same length.
bool ReplaceSurrogate(std::string& text, size_t at) {
  if (text.compare(at, 2, "\\u") != 0) return false;
  text.replace(at, 6, "\\u0041");
  return true;
}

template <unsigned kFlags>
bool Parses(std::string text) {
  for (;;) {
    // A plain memory stream: the one Parse(text, length) wraps it in skips each byte of a
    // byte-order mark on its own, so it would take "\xbf60" for 60.
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Document doc;
    doc.ParseStream<kFlags, rapidjson::UTF8<>>(stream);
    if (!doc.HasParseError()) return true;
    const size_t at = doc.GetErrorOffset();  // the number's start, or the escape's backslash
    switch (doc.GetParseError()) {
      case rapidjson::kParseErrorNumberTooBig:
        if (!ShortenNumber(text, at)) return false;
        break;
      case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        if (!ReplaceSurrogate(text, at)) return false;
        break;
      default:
        return false;
    }
  }
}

}  // namespace

bool IsStrictJson(std::string text, JsonExtent extent, bool utf8) {
  if (extent == JsonExtent::kFirstValue) {
    return Parses<kStrict | rapidjson::kParseStopWhenDoneFlag>(std::move(text));
  }
  if (utf8) return Parses<kStrict | rapidjson::kParseValidateEncodingFlag>(std::move(text));
  return Parses<kStrict>(std::move(text));
}

}  // namespace kolvo::fuzz
