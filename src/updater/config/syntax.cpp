/*
 * Parses and checks small pieces of configuration text: environment references in the shell's
 * $NAME and ${NAME} forms, signed durations such as "1h30m", HTTP request targets, and byte rates
 * with decimal or binary suffixes. Expansion and listing of references both go through
 * ScanEnvironment, so they always agree on where each reference starts and ends. Durations are
 * summed in 128-bit arithmetic, so overflow past the int64 nanosecond range is caught before it
 * can wrap. The parsers hold no state; each problem comes back as an error whose message quotes
 * the input.
 */
#include "updater/config/syntax.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/text.h"

namespace kolvo::updater {
namespace {

// Writes "\x" and then the byte's hex digits, so that a byte that is not printable ASCII shows up
// in a message as an escape.
void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  ascii::AppendHex(out, b);
}

}  // namespace

// ---- environment references ----

namespace {

// Characters that form a one-character reference on their own after "$": the listed punctuation
// and any digit. For example, "$1x" is the reference "1" followed by the text "x".
bool IsSpecialName(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return ascii::IsDigit(c);
  }
}

bool IsNameChar(char c) {
  return ascii::IsLetter(c) || ascii::IsDigit(c) || c == '_';
}

}  // namespace

namespace {

// Calls `on_text(piece)` for each stretch of `text` that stays as it is and `on_reference(ref)`
// for each reference, in order. "${" with no "}" anywhere drops both characters; a "$" before
// anything that cannot start a name stays.
template <typename OnText, typename OnReference>
void ScanEnvironment(std::string_view text, OnText on_text, OnReference on_reference) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t dollar = text.find('$', i);
    // A "$" that ends the text stays as literal text: "a$" gives on_text("a$") and no reference.
    if (dollar == std::string_view::npos || dollar + 1 == text.size()) {
      on_text(text.substr(i));
      break;
    }
    // The piece before the "$" may be empty, so callers must accept empty pieces.
    on_text(text.substr(i, dollar - i));
    const char next = text[dollar + 1];
    if (next == '{') {
      // The search for "}" starts after the "{" and takes the first "}" it finds. So "${}" is a
      // reference with an empty name, and in "${a${b}" the name is "a${b".
      const size_t close = text.find('}', dollar + 2);
      if (close == std::string_view::npos) {
        // Both characters are skipped and the scan goes on after them. For example, "x${y" yields
        // the text pieces "x" and "y".
        i = dollar + 2;
      } else {
        // The fields are the offset of the "$", the whole reference text, and the name inside the
        // braces.
        on_reference(EnvironmentReference{dollar, text.substr(dollar, close + 1 - dollar),
                                          text.substr(dollar + 2, close - dollar - 2)});
        i = close + 1;
      }
    } else if (IsSpecialName(next)) {
      on_reference(
          EnvironmentReference{dollar, text.substr(dollar, 2), text.substr(dollar + 1, 1)});
      i = dollar + 2;
    } else if (ascii::IsLetter(next) || next == '_') {
      // A bare name is the longest run of letters, digits and "_". In "$HOME/x" the name is
      // "HOME".
      size_t end = dollar + 1;
      while (end < text.size() && IsNameChar(text[end]))
        ++end;
      on_reference(EnvironmentReference{dollar, text.substr(dollar, end - dollar),
                                        text.substr(dollar + 1, end - dollar - 1)});
      i = end;
    } else {
      // The "$" is kept as text and the character after it is scanned again, so "$%" stays "$%".
      on_text("$");
      i = dollar + 1;
    }
  }
}

}  // namespace

std::string ExpandEnvironment(std::string_view text) {
  return ExpandEnvironment(text, LookupEnvironment);
}

// An unset name and an empty value expand alike, to nothing. The reserve assumes the output is
// about as long as the input.
std::string ExpandEnvironment(std::string_view text, const EnvironmentLookup& lookup) {
  std::string out;
  out.reserve(text.size());
  ScanEnvironment(
      text, [&](std::string_view piece) { out.append(piece); },
      [&](const EnvironmentReference& ref) { out += lookup(ref.name).value_or(std::string()); });
  return out;
}

// The references hold string_views into `text`, so they are only valid while `text` lives.
std::vector<EnvironmentReference> FindEnvironmentReferences(std::string_view text) {
  std::vector<EnvironmentReference> refs;
  ScanEnvironment(
      text, [](std::string_view) {}, [&](const EnvironmentReference& ref) { refs.push_back(ref); });
  return refs;
}

std::optional<std::string> LookupEnvironment(std::string_view name) {
  // No variable can have "=" or NUL in its name; getenv would match a prefix of another entry.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  // The value is copied at once, because a later change to the environment may invalidate the
  // pointer getenv returns.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- durations ----

namespace {

// Double quotes with backslash escapes; control bytes and every byte of a non-ASCII character
// as \xHH, so the message stays plain ASCII whatever the user wrote.
std::string QuoteDurationText(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b >= 0x80) {
      AppendHexByte(out, b);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::unexpected<Error> InvalidDuration(std::string_view text) {
  return Fail("time: invalid duration " + QuoteDurationText(text));
}

// Nanoseconds per unit; 0 when the unit is not known.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// An unsigned 128-bit integer, so products such as 2^63 times the nanoseconds in an hour fit.
// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

// An optional sign, then one or more pieces of number and unit that are summed. For "1h30m" the
// sum is 3.6e12 + 30 × 6e10 = 5.4e12 ns.
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" (also "-0" or "+0") may go without a unit. "00" fails with a missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidDuration(text);

  // The magnitude may reach 2^63 only for a negative value.
  constexpr Wide kLimit = Wide(1) << 63;
  Wide total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || ascii::IsDigit(s[0]))) return InvalidDuration(text);

    Wide whole = 0;
    bool has_whole = false;
    while (!s.empty() && ascii::IsDigit(s[0])) {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      // The check runs after each digit, and the 128-bit type keeps whole × 10 from wrapping while
      // whole is at most 2^63.
      if (whole > kLimit) return InvalidDuration(text);
      has_whole = true;
      s.remove_prefix(1);
    }
    // Fraction digits beyond 1e-19 cannot change a nanosecond count below 2^63.
    Wide fraction = 0, scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && ascii::IsDigit(s[0])) {
        // Once the scale reaches 1e19, further digits are still consumed but no longer counted.
        if (scale < Wide(10'000'000'000'000'000'000ULL)) {
          fraction = fraction * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        has_fraction = true;
        s.remove_prefix(1);
      }
    }
    // A lone "." is refused. ".5s" and "5.s" are both accepted.
    if (!has_whole && !has_fraction) return InvalidDuration(text);

    size_t unit_len = 0;
    // The unit is every character up to the next digit or ".". So "5 s" has the unit " s", which
    // is unknown.
    while (unit_len < s.size() && s[unit_len] != '.' && !ascii::IsDigit(s[unit_len]))
      ++unit_len;
    const std::string_view unit = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    if (unit.empty()) {
      return Fail("time: missing unit in duration " + QuoteDurationText(text));
    }
    // The micro sign and the Greek mu are both accepted in "µs", as their UTF-8 bytes.
    const uint64_t per_unit = UnitNanoseconds(unit);
    if (per_unit == 0) {
      return Fail("time: unknown unit " + QuoteDurationText(unit) + " in duration " +
                  QuoteDurationText(text));
    }
    // The fractional part is truncated. "1.5h" gives 3.6e12 + 5 × 3.6e12 / 10 = 5.4e12, while
    // "1.5ns" gives 1 + 5 / 10 = 1.
    total += whole * per_unit + fraction * per_unit / scale;
    if (total > kLimit) return InvalidDuration(text);
  }
  // 2^63 nanoseconds exists only as a negative value: "-9223372036854775808ns" is accepted, and
  // the same amount without the sign is refused.
  if (!negative && total == kLimit) return InvalidDuration(text);
  const auto magnitude = static_cast<uint64_t>(total);
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 converts to the int64
  // minimum without signed overflow.
  const int64_t value =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return std::chrono::nanoseconds(value);
}

// ---- request target ----

namespace {

// Checks the "%" escapes of one part; `in_host` also demands that an escape encode a non-ASCII
// byte, except "%25".
std::optional<std::string> CheckEscapes(std::string_view part, bool in_host) {
  // Each "%" needs two hex digits after it. In a host the first digit must be 8 or more, which
  // means a byte of 0x80 or above, or the escape must be "%25". So "%C3" passes and "%41" is
  // refused. A cut-off "a%4" is refused too.
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    const std::string_view escape = part.substr(i, 3);
    if (escape.size() < 3 || !ascii::IsHexDigit(escape[1]) || !ascii::IsHexDigit(escape[2]) ||
        (in_host && escape != "%25" && ascii::HexValue(escape[1]) < 8)) {
      return "invalid URL escape " + QuoteText(escape);
    }
    i += 2;
  }
  return std::nullopt;
}

bool IsUserInfoChar(char c) {
  if (ascii::IsLetter(c) || ascii::IsDigit(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

bool IsHostChar(char c) {
  if (ascii::IsLetter(c) || ascii::IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

std::optional<std::string> CheckHost(std::string_view host) {
  // The port is what follows the last "]" in a bracketed host, else what follows the last ":".
  std::string_view port;
  // A bracketed host takes its port from after the last "]", and that port must begin with ":".
  // "[::1]:80" passes and "[::1]x" is refused.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return "invalid port " + QuoteText(port) + " after host";
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  // The ":" is skipped, so a bare trailing ":" counts as an empty port and passes.
  for (const char c : port.substr(port.empty() ? 0 : 1)) {
    if (!ascii::IsDigit(c)) return "invalid port " + QuoteText(port) + " after host";
  }
  // A "%" passes this loop; CheckEscapes then checks it.
  for (const char c : host) {
    if (c == '%' || IsHostChar(c)) continue;
    return "invalid character " + QuoteText(std::string_view(&c, 1)) + " in host name";
  }
  return CheckEscapes(host, /*in_host=*/true);
}

std::optional<std::string> CheckAuthority(std::string_view authority) {
  // The host is checked first, then the user information before the last "@".
  const size_t at = authority.rfind('@');
  if (auto problem = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1)))
    return problem;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  for (const char c : userinfo) {
    if (!IsUserInfoChar(c)) return std::string("invalid user information in URL");
  }
  return CheckEscapes(userinfo, /*in_host=*/false);
}

std::optional<std::string> TargetProblem(std::string_view value) {
  // Control characters are refused anywhere in the value, the query included.
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::string("invalid control character in URL");
  }
  if (value == "*") return std::nullopt;

  bool has_scheme = false;
  std::string_view rest = value;
  // A scheme is letters, then letters, digits, "+", "-" or ".", up to a ":". Any other character
  // ends the scan, so in "/a:b" there is no scheme.
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ':') {
      if (i == 0) return std::string("missing protocol scheme");
      has_scheme = true;
      rest = value.substr(i + 1);
      break;
    }
    const bool scheme_char =
        ascii::IsLetter(c) || (i > 0 && (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) break;
  }
  rest = rest.substr(0, rest.find('?'));  // the query is not checked

  if (!has_scheme) {
    if (rest.empty() || rest[0] != '/') return std::string("invalid URI for request");
    return CheckEscapes(rest, /*in_host=*/false);
  }
  // "host:8080" reads as the scheme "host" followed by opaque text, and is accepted unchecked.
  if (rest.empty() || rest[0] != '/') return std::nullopt;  // opaque form, e.g. host:port
  // After "//" the authority runs up to the next "/". A target without a path ends after the
  // authority check.
  if (rest.size() >= 2 && rest[1] == '/') {
    const std::string_view after_slashes = rest.substr(2);
    const size_t slash = after_slashes.find('/');
    if (auto problem = CheckAuthority(after_slashes.substr(0, slash))) return problem;
    if (slash == std::string_view::npos) return std::nullopt;
    rest = after_slashes.substr(slash);
  }
  return CheckEscapes(rest, /*in_host=*/false);
}

}  // namespace

Status CheckRequestTarget(std::string_view value) {
  if (auto problem = TargetProblem(value)) {
    return Fail("parse " + QuoteText(value) + ": " + *problem);
  }
  return {};
}

// ---- rates ----

Result<uint64_t> ParseByteRate(std::string_view text) {
  // The message quotes the text as given, before trimming.
  const std::string quoted = QuoteText(text);
  std::string_view rest = TrimSpace(text);
  size_t digits = 0;
  bool seen_digit = false, seen_point = false;
  // The number is digits with at most one "." among them. A second "." ends the number: "1.2.3"
  // gets the unit ".2.3", which is unknown. ".5K" gives 500.
  while (digits < rest.size()) {
    const char c = rest[digits];
    if (ascii::IsDigit(c)) {
      seen_digit = true;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
    ++digits;
  }
  if (!seen_digit) return Fail("invalid rate " + quoted + ": expected a number of bytes a second");
  const std::string number(rest.substr(0, digits));
  // Blanks around the unit are dropped, so "10 MiB" works. The units are case-sensitive, so "k" is
  // unknown.
  std::string_view unit = TrimSpace(rest.substr(digits));
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"", 1.0},
      {"K", 1e3},
      {"M", 1e6},
      {"G", 1e9},
      {"KiB", 1024.0},
      {"MiB", 1024.0 * 1024},
      {"GiB", 1024.0 * 1024 * 1024},
  };
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    const double bytes = std::strtod(number.c_str(), nullptr) * factor;
    // 1.8e19 lies below 2^64, so every value that passes converts to uint64_t without leaving its
    // range.
    if (!(bytes < 1.8e19)) return Fail("invalid rate " + quoted + ": too large");
    // A rate that rounds to zero would read as no limit at all.
    if (bytes > 0 && bytes < 1) {
      return Fail("invalid rate " + quoted + ": less than one byte a second");
    }
    // The conversion truncates, so "1.9" becomes 1.
    return static_cast<uint64_t>(bytes);
  }
  return Fail("invalid rate " + quoted + ": unknown unit " + QuoteText(unit) +
              " (K, M, G, KiB, MiB or GiB)");
}

}  // namespace kolvo::updater
