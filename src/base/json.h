#pragma once
// JSON reading and writing rules shared by every record the program exchanges.
//
// Reading maps one JSON object onto a record described by Fields: keys match without regard to
// letter case, unknown keys are skipped, null leaves a field as it was, and a value of the wrong
// type is remembered while the rest of the value is still read; the first such error is reported
// at the end. Only the first JSON value of a text is read; whatever follows it is ignored.
//
// Writing produces objects field by field, compact or indented, with strings escaped so that the
// output is plain UTF-8 safe to embed in HTML (<, >, & and the line separators escaped).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kolvo::json {

// The shape of one JSON object as a record sees it: each key and where its value goes. The
// targets must outlive the reading. Keys are ASCII.
class Fields {
 public:
  Fields& String(std::string key, std::string* target);
  Fields& Int64(std::string key, int64_t* target);
  Fields& Bool(std::string key, bool* target);
  // A nested object read into the fields of `nested`.
  Fields& Object(std::string key, Fields nested);

  struct Field;
  const Field* Find(std::string_view key) const;

 private:
  std::vector<Field> fields_;
};

struct Fields::Field {
  std::string key;
  std::variant<std::string*, int64_t*, bool*, std::shared_ptr<const Fields>> target;
};

// Reads the first JSON value of `text` into the record described by `fields`. The value must be
// an object or null (null leaves the record as it was). Errors: the syntax error or end of input
// first; otherwise the first type error met anywhere in the value.
Status ReadObject(std::string_view text, const Fields& fields);

// The text of the first JSON value in `text` (leading white space skipped, anything after the
// value left out), or the reader's syntax or end-of-input error.
Result<std::string_view> FirstValue(std::string_view text);

// Appends `s` as a quoted JSON string: the usual short escapes for " \ \n \r \t, \u00xx for other
// control characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029 for the line separators,
// and \ufffd for every byte that is not valid UTF-8.
void AppendQuoted(std::string& out, std::string_view s);

// Builds one JSON object, field by field.
class ObjectWriter {
 public:
  enum class Layout {
    kCompact,   // {"a":"x","b":1}
    kIndented,  // "{", then one `  "key": value` line per field, then "}"; no final line feed
  };
  explicit ObjectWriter(Layout layout) : layout_(layout) {}

  ObjectWriter& String(std::string_view key, std::string_view value);
  ObjectWriter& Int64(std::string_view key, int64_t value);
  ObjectWriter& Bool(std::string_view key, bool value);
  // A value written elsewhere (a nested object or array), put in as it is.
  ObjectWriter& Raw(std::string_view key, std::string_view json);
  ObjectWriter& Null(std::string_view key);
  std::string Finish();

 private:
  void BeginField(std::string_view key);

  Layout layout_;
  std::string out_ = "{";
  bool empty_ = true;
};

// A JSON array of values that are JSON texts already.
std::string ArrayText(const std::vector<std::string>& values);

}  // namespace kolvo::json
