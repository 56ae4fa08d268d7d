#include "base/json.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdio>
#include <optional>

#include "base/ascii.h"
#include "base/text.h"

namespace kolvo::json {
// The allocator of the reader's own stack: a type of ours, so that the stack's growth check can be
// replaced for our reader alone (below).
struct ReaderStackAllocator : rapidjson::CrtAllocator {};
}  // namespace kolvo::json

namespace rapidjson::internal {
// The stock check computes null + n before the first allocation, undefined behaviour that UBSan
// reports for the first push of every parse (e.g. the input ""); this one subtracts instead.
template <>
template <>
inline void Stack<kolvo::json::ReaderStackAllocator>::Reserve<char>(size_t count) {
  if (static_cast<size_t>(stackEnd_ - stackTop_) < count) Expand<char>(count);
}
template <>
template <>
inline void Stack<kolvo::json::ReaderStackAllocator>::Reserve<SizeType>(size_t count) {
  if (static_cast<size_t>(stackEnd_ - stackTop_) < sizeof(SizeType) * count) {
    Expand<SizeType>(count);
  }
}
}  // namespace rapidjson::internal

namespace kolvo::json {

namespace {

// Iterative: deep nesting must not exhaust the call stack. Numbers arrive as their literal text so
// that integers can be told from fractions and exponents. Encoding is not validated: bad bytes
// pass through and are repaired into U+FFFD here.
constexpr unsigned kReadFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseNumbersAsStringsFlag;

// Compares an incoming key with a record key (ASCII) under simple Unicode case folding, which for
// ASCII letters also admits U+017F (long s) and U+212A (Kelvin sign).
bool KeyEqualFold(std::string_view incoming, std::string_view key) {
  size_t k = 0;
  while (!incoming.empty()) {
    if (k == key.size()) return false;
    auto [c, n] = DecodeRune(incoming);
    incoming.remove_prefix(n);
    const char32_t want = static_cast<unsigned char>(ascii::ToLower(key[k++]));
    const char32_t got =
        c < 0x80 ? static_cast<unsigned char>(ascii::ToLower(static_cast<char>(c))) : c;
    if (got == want) continue;
    if ((want == 's' && c == 0x17F) || (want == 'k' && c == 0x212A)) continue;
    return false;
  }
  return k == key.size();
}

std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, n] = DecodeRune(s);
    if (c == 0xFFFD && n == 1) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string QuoteChar(std::string_view rest) {
  const auto b = static_cast<unsigned char>(rest[0]);
  switch (b) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  // Built by appending: g++ 12 at -O3 misreads the concatenation as an overlapping copy.
  std::string quoted = "'";
  if (b >= 0x20 && b < 0x7F) {
    quoted += static_cast<char>(b);
    return quoted += '\'';
  }
  if (b >= 0x80) {
    auto [c, n] = DecodeRune(rest);
    if (!(c == 0xFFFD && n == 1)) {
      quoted.append(rest.substr(0, n));
      return quoted += '\'';
    }
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
  return buf;
}

// The first byte of a run of \uXXXX escapes starting at `pos` that breaks the escape syntax.
size_t BadEscapeByte(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (text[pos] != '\\') return pos;
    if (++pos >= text.size() || text[pos] != 'u') return pos;
    ++pos;
    for (int i = 0; i < 4; ++i, ++pos) {
      if (pos >= text.size() || !ascii::IsHexDigit(text[pos])) return pos;
    }
  }
  return pos;
}

// The value of the \uXXXX escape at `pos`, if there is one.
std::optional<unsigned> HexEscape(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    if (!ascii::IsHexDigit(text[i])) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(ascii::HexValue(text[i]));
  }
  return value;
}

// The end of the JSON number at `pos` and whether it is written as an integer, or nullopt when
// the text there is not a complete number (the reader then reports it).
std::optional<std::pair<size_t, bool>> NumberAt(std::string_view text, size_t pos) {
  auto digits = [&](size_t i) {
    while (i < text.size() && ascii::IsDigit(text[i]))
      ++i;
    return i;
  };
  size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !ascii::IsDigit(text[i])) return std::nullopt;
  i = text[i] == '0' ? i + 1 : digits(i);
  bool integer = true;
  if (i < text.size() && text[i] == '.') {
    if (i + 1 >= text.size() || !ascii::IsDigit(text[i + 1])) return std::nullopt;
    i = digits(i + 1);
    integer = false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !ascii::IsDigit(text[i])) return std::nullopt;
    i = digits(i);
    integer = false;
  }
  return std::pair{i, integer};
}

// The reader refuses two kinds of valid JSON: escapes of lone UTF-16 surrogates, which read as
// U+FFFD, and numbers beyond the range of a double, which no field takes (a type error where one
// is wanted, skipped elsewhere). This rewrites them, keeping every length, so that offsets and
// the span of the first value stay those of `text`: a lone surrogate becomes \ufffd, and every
// number that cannot be an int64 becomes 0e0...0 or -0e0...0 (the handler takes its literal from
// `text`). A number is always taken whole and keeps its sign, and the replacement ends in
// exponent digits, which nothing can extend: text around it that was not JSON stays not JSON,
// with the error at the same byte (1e5e5 is not rewritten into the valid 0.0e5).
// Returns nothing when no rewrite was needed.
std::optional<std::string> ReadableCopy(std::string_view text) {
  std::optional<std::string> out;
  auto patch = [&](size_t pos, std::string_view with) {
    if (!out) out.emplace(text);
    out->replace(pos, with.size(), with);
  };
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        const std::optional<unsigned> unit = HexEscape(text, i);
        if (!unit) {
          i += 2;  // a short escape, or a broken one that the reader reports
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const std::optional<unsigned> low = HexEscape(text, i + 6);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) patch(i, "\\ufffd");
        i += 6;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || ascii::IsDigit(c)) {
      if (auto number = NumberAt(text, i)) {
        const auto [end, integer] = *number;
        // 20 characters hold every int64; longer integers are out of range anyway. Every number
        // rewritten here has at least three characters besides its sign.
        if (!integer || end - i > 20) {
          const size_t sign = c == '-' ? 1 : 0;
          patch(i, std::string(sign, '-') + "0e" + std::string(end - i - sign - 2, '0'));
        }
        i = end;
        continue;
      }
    }
    ++i;
  }
  return out;
}

Error SyntaxError(rapidjson::ParseErrorCode code, size_t offset, std::string_view text) {
  const char* where = "looking for beginning of value";
  size_t pos = offset;
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      break;
    case rapidjson::kParseErrorValueInvalid:
      // The reader stands after a minus sign that no digit follows.
      if (pos > 0 && text[pos - 1] == '-') where = "in numeric literal";
      break;
    case rapidjson::kParseErrorObjectMissName:
      where = "looking for beginning of object key string";
      break;
    case rapidjson::kParseErrorObjectMissColon:
      where = "after object key";
      break;
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      where = "after object key:value pair";
      break;
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      where = "after array element";
      break;
    case rapidjson::kParseErrorStringMissQuotationMark:
      where = "in string literal";
      break;
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (pos < text.size() && text[pos] == '\\') {
        ++pos;
        where = "in string escape code";
      } else {
        where = "in string literal";
      }
      break;
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      pos = BadEscapeByte(text, pos);
      where = "in \\u hexadecimal character escape";
      break;
    case rapidjson::kParseErrorNumberMissFraction:
      where = "after decimal point in numeric literal";
      break;
    case rapidjson::kParseErrorNumberMissExponent:
      where = "in exponent of numeric literal";
      break;
    case rapidjson::kParseErrorNumberTooBig:
      return Error("number out of range at offset " + std::to_string(offset));
    default:
      return Error("invalid JSON at offset " + std::to_string(offset));
  }
  if (pos >= text.size()) return Error("unexpected end of JSON input");
  return Error("invalid character " + QuoteChar(text.substr(pos)) + " " + where);
}

// Receives the reader's events and files each value where the record wants it.
class RecordHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordHandler> {
 public:
  // `original` is the text as it came and `stream` reads its readable copy; numbers are quoted
  // in errors from the original.
  RecordHandler(const Fields& root, std::string_view original,
                const rapidjson::MemoryStream& stream)
      : root_(root), original_(original), stream_(stream) {}

  const std::optional<Error>& type_error() const { return type_error_; }

  bool Null() { return true; }  // leaves whatever is there

  bool Bool(bool b) {
    if (auto* slot = next()) {
      if (auto* target = std::get_if<bool*>(&slot->target)) {
        **target = b;
      } else {
        Mismatch("bool", *slot);
      }
    } else if (AtRoot()) {
      RootMismatch("bool");
    }
    return true;
  }

  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    // The stream stands right after the number.
    const size_t end = stream_.Tell();
    const std::string_view literal =
        end >= length ? original_.substr(end - length, length) : std::string_view(str, length);
    if (auto* slot = next()) {
      auto* target = std::get_if<int64_t*>(&slot->target);
      int64_t value = 0;
      if (target != nullptr && literal.find_first_of(".eE") == std::string_view::npos) {
        auto [stop, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (ec == std::errc() && stop == literal.data() + literal.size()) {
          **target = value;
          return true;
        }
      }
      Mismatch("number " + std::string(literal), *slot);
    } else if (AtRoot()) {
      RootMismatch("number");
    }
    return true;
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (auto* slot = next()) {
      if (auto* target = std::get_if<std::string*>(&slot->target)) {
        **target = RepairUtf8(std::string_view(str, length));
      } else {
        Mismatch("string", *slot);
      }
    } else if (AtRoot()) {
      RootMismatch("string");
    }
    return true;
  }

  bool StartObject() {
    if (AtRoot()) {
      frames_.push_back({&root_, ""});
    } else if (auto* slot = next()) {
      if (auto* nested = std::get_if<std::shared_ptr<const Fields>>(&slot->target)) {
        frames_.push_back({nested->get(), pending_path_});
      } else {
        Mismatch("object", *slot);
        frames_.push_back({nullptr, ""});
      }
    } else {
      frames_.push_back({nullptr, ""});
    }
    return true;
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    const Frame& top = frames_.back();
    if (top.fields == nullptr) return true;
    pending_ = top.fields->Find(std::string_view(str, length));
    if (pending_ != nullptr) {
      pending_path_ = top.path.empty() ? pending_->key : top.path + "." + pending_->key;
    }
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    frames_.pop_back();
    return true;
  }

  bool StartArray() {
    if (AtRoot()) {
      RootMismatch("array");
    } else if (auto* slot = next()) {
      Mismatch("array", *slot);
    }
    frames_.push_back({nullptr, ""});
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    frames_.pop_back();
    return true;
  }

 private:
  struct Frame {
    const Fields* fields;  // null: a value nobody reads, skipped whole
    std::string path;
  };

  bool AtRoot() const { return frames_.empty(); }

  // The field that receives the value now arriving, or null when it is skipped (or is the root).
  const Fields::Field* next() const {
    if (frames_.empty() || frames_.back().fields == nullptr) return nullptr;
    return pending_;
  }

  static const char* TypeName(const Fields::Field& field) {
    switch (field.target.index()) {
      case 0:
        return "string";
      case 1:
        return "int64";
      case 2:
        return "bool";
      default:
        return "object";
    }
  }

  void Mismatch(const std::string& what, const Fields::Field& field) {
    if (type_error_) return;
    type_error_ = Error("json: cannot decode " + what + " into field " + pending_path_ +
                        " of type " + TypeName(field));
  }

  void RootMismatch(const char* what) {
    if (type_error_) return;
    type_error_ = Error(std::string("json: cannot decode ") + what + " into value of type object");
  }

  const Fields& root_;
  std::string_view original_;
  const rapidjson::MemoryStream& stream_;
  std::vector<Frame> frames_;
  const Fields::Field* pending_ = nullptr;
  std::string pending_path_;
  std::optional<Error> type_error_;
};

// Takes every value and files none.
struct SkipHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SkipHandler> {
  std::optional<Error> type_error() const { return std::nullopt; }
};

// Parses the first value of `text` (through its readable copy) and returns the offset just past
// it. `make_handler` gets the stream, which stands after each value as it is delivered.
template <typename MakeHandler>
Result<size_t> Parse(std::string_view text, MakeHandler make_handler) {
  const std::optional<std::string> copy = ReadableCopy(text);
  const std::string_view readable = copy ? std::string_view(*copy) : text;
  rapidjson::MemoryStream stream(readable.data(), readable.size());
  auto handler = make_handler(stream);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ReaderStackAllocator> reader;
  rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, handler);
  if (result.IsError()) return Fail(SyntaxError(result.Code(), result.Offset(), text));
  if (auto err = handler.type_error()) return Fail(*err);
  return stream.Tell();
}

}  // namespace

Fields& Fields::String(std::string key, std::string* target) {
  fields_.push_back({std::move(key), target});
  return *this;
}

Fields& Fields::Int64(std::string key, int64_t* target) {
  fields_.push_back({std::move(key), target});
  return *this;
}

Fields& Fields::Bool(std::string key, bool* target) {
  fields_.push_back({std::move(key), target});
  return *this;
}

Fields& Fields::Object(std::string key, Fields nested) {
  fields_.push_back({std::move(key), std::make_shared<const Fields>(std::move(nested))});
  return *this;
}

const Fields::Field* Fields::Find(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields_) {
    if (KeyEqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

Status ReadObject(std::string_view text, const Fields& fields) {
  auto parsed = Parse(text, [&](const rapidjson::MemoryStream& stream) {
    return RecordHandler(fields, text, stream);
  });
  if (!parsed) return Fail(parsed.error());
  return {};
}

Result<std::string_view> FirstValue(std::string_view text) {
  auto end = Parse(text, [](const rapidjson::MemoryStream&) { return SkipHandler(); });
  if (!end) return Fail(end.error());
  const size_t begin = text.find_first_not_of(" \t\n\r");
  return text.substr(begin, *end - begin);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          // Other controls, and the characters that could end an HTML context.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            ascii::AppendHex(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [c, n] = DecodeRune(s);
    if (c == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

void ObjectWriter::BeginField(std::string_view key) {
  if (!empty_) out_ += ',';
  empty_ = false;
  if (layout_ == Layout::kIndented) out_ += "\n  ";
  AppendQuoted(out_, key);
  out_ += layout_ == Layout::kIndented ? ": " : ":";
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  BeginField(key);
  AppendQuoted(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Int64(std::string_view key, int64_t value) {
  BeginField(key);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view key, bool value) {
  BeginField(key);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  BeginField(key);
  out_ += json;
  return *this;
}

ObjectWriter& ObjectWriter::Null(std::string_view key) {
  return Raw(key, "null");
}

std::string ArrayText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out + "]";
}

std::string ObjectWriter::Finish() {
  if (layout_ == Layout::kIndented && !empty_) out_ += '\n';
  out_ += '}';
  return std::move(out_);
}

}  // namespace kolvo::json
