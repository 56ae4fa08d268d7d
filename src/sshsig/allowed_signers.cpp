#include "sshsig/allowed_signers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/quote.h"
#include "sshsig/key.h"

namespace kolvo::sshsig {

namespace {

// Far more than any list of keys; keeps a wrong path (a log, a device) from being read whole.
constexpr size_t kMaxFileSize = 1 << 20;

bool IsBlankChar(char c) {
  return c == ' ' || c == '\t';
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlankChar(s.front()))
    s.remove_prefix(1);
}

// The next blank-separated token; blanks inside double quotes do not end it. nullopt when a
// quote is left open.
std::optional<std::string_view> NextToken(std::string_view& s) {
  size_t i = 0;
  bool quoted = false;
  for (; i < s.size() && (quoted || !IsBlankChar(s[i])); ++i) {
    if (s[i] == '"') quoted = !quoted;
  }
  if (quoted) return std::nullopt;
  const std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  SkipBlanks(s);
  return token;
}

// A name that is plainly a key type of OpenSSH's, but not one read here.
bool LooksLikeKeyType(std::string_view token) {
  if (token.find_first_of("=\",") != std::string_view::npos) return false;
  return token.starts_with("ssh-") || token.starts_with("ecdsa-") || token.starts_with("sk-") ||
         token.find("@openssh.com") != std::string_view::npos;
}

bool IsTimeDigits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return ascii::IsDigit(c); });
}

int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits)
    n = n * 10 + (c - '0');
  return n;
}

// ssh-keygen splits the principals at a carriage return but not the fields after them, so such a
// line means different things to different readers; other control characters have no business
// in a line either. Tabs are blanks.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// The moment a validity bound names, or why it names none.
Result<std::chrono::sys_seconds> ReadSignerTime(std::string_view text) {
  const std::string form_error =
      QuoteText(text) + " is not a time in the form YYYYMMDD[HHMM[SS]][Z]";
  std::string_view digits = text;
  const bool utc =
      digits.ends_with('Z') || digits.ends_with('z') ||
      (digits.size() >= 3 && ascii::EqualFold(digits.substr(digits.size() - 3), "UTC"));
  if (utc) digits.remove_suffix(digits.ends_with('Z') || digits.ends_with('z') ? 1 : 3);
  if ((digits.size() != 8 && digits.size() != 12 && digits.size() != 14) || !IsTimeDigits(digits)) {
    return Fail(form_error);
  }
  const int year = Number(digits.substr(0, 4));
  const int month = Number(digits.substr(4, 2));
  const int day = Number(digits.substr(6, 2));
  const int hour = digits.size() > 8 ? Number(digits.substr(8, 2)) : 0;
  const int minute = digits.size() > 8 ? Number(digits.substr(10, 2)) : 0;
  const int second = digits.size() > 12 ? Number(digits.substr(12, 2)) : 0;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ssh-keygen rolls 30 February over into March and a 60th second into the next minute; a
  // date that does not exist is far likelier a typing error, so it is refused instead.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return Fail(form_error);

  std::chrono::sys_seconds at;
  if (utc) {
    at = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
  } else {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The zone's standard time all year round, as ssh-keygen reads a bound: in Berlin's summer
    // 20270701 is 01:00 on the clock. Letting the zone's rules pick summer time would put both
    // bounds an hour before ssh-keygen's, so that a key could sign before its valid-after.
    tm.tm_isdst = 0;
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == -1 && errno != 0) return Fail(form_error);
    at = std::chrono::sys_seconds(std::chrono::seconds(t));
  }
  // ssh-keygen cannot read a bound at or before the epoch and skips the line; honouring it here
  // would let the key sign where ssh-keygen does not let it.
  if (at.time_since_epoch().count() <= 0) {
    return Fail(QuoteText(text) + " is not after 1970-01-01T00:00:00Z");
  }
  return at;
}

// Reads the options field into `signer`.
Status ParseOptions(std::string_view field, AllowedSigner& signer) {
  while (true) {
    size_t name_end = 0;
    while (name_end < field.size() && field[name_end] != '=' && field[name_end] != ',') {
      ++name_end;
    }
    const std::string name = ascii::ToLower(field.substr(0, name_end));
    if (name.empty()) return Fail("empty option");
    field.remove_prefix(name_end);
    std::optional<std::string> value;
    if (!field.empty() && field.front() == '=') {
      if (field.size() < 2 || field[1] != '"') {
        return Fail("option " + QuoteText(name) + " needs a quoted value");
      }
      const size_t close = field.find('"', 2);
      if (close == std::string_view::npos)
        return Fail("option " + QuoteText(name) + ": quote left open");
      value = std::string(field.substr(2, close - 2));
      field.remove_prefix(close + 1);
      if (value->find('\\') != std::string::npos) {
        return Fail("option " + QuoteText(name) + ": backslashes are not supported");
      }
    }

    if (name == "cert-authority") {
      return Fail("cert-authority is not supported: list each signing key itself");
    } else if (name == "namespaces") {
      if (!value) return Fail("option namespaces needs a quoted value");
      if (signer.namespaces) return Fail("option namespaces given twice");
      std::vector<std::string> names;
      std::string_view rest = *value;
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        names.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      signer.namespaces = std::move(names);
    } else if (name == "valid-after" || name == "valid-before") {
      if (!value) return Fail("option " + name + " needs a quoted value");
      std::optional<SignerTime>& bound =
          name == "valid-after" ? signer.valid_after : signer.valid_before;
      if (bound) return Fail("option " + name + " given twice");
      Result<std::chrono::sys_seconds> at = ReadSignerTime(*value);
      if (!at) return Fail("option " + name + ": " + at.error().message());
      bound = SignerTime{*value, *at};
    } else {
      return Fail("unknown option " + QuoteText(name));
    }

    if (field.empty()) return {};
    if (field.front() != ',') return Fail("option " + QuoteText(name) + ": text follows its value");
    field.remove_prefix(1);
  }
}

// OpenSSH's patterns: "*" matches any run of characters, "?" any one character.
bool MatchesPattern(std::string_view pattern, std::string_view name) {
  // Backtracking to the last "*" is enough: a later "*" can only match more than an earlier one.
  size_t p = 0, n = 0;
  std::optional<size_t> star;
  size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star) {
      p = *star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// A comma-separated list of patterns: a name matches when one pattern does and no pattern
// negated with "!" does.
bool MatchesPatternList(const std::vector<std::string>& patterns, std::string_view name) {
  bool matched = false;
  for (std::string_view pattern : patterns) {
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (!MatchesPattern(pattern, name)) continue;
    if (negated) return false;  // a matching negation wins wherever it stands
    matched = true;
  }
  return matched;
}

Result<AllowedSigner> ParseLine(std::string_view line) {
  AllowedSigner signer;
  // Principals are either one quoted string or a run of non-blank characters.
  std::string_view principals;
  if (line.starts_with('"')) {
    const size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return Fail("quote left open in the principals");
    principals = line.substr(1, close - 1);
    line.remove_prefix(close + 1);
    if (!line.empty() && !IsBlankChar(line.front())) {
      return Fail("text follows the quoted principals");
    }
  } else {
    size_t end = 0;
    while (end < line.size() && !IsBlankChar(line[end]))
      ++end;
    principals = line.substr(0, end);
    line.remove_prefix(end);
  }
  SkipBlanks(line);
  if (principals.empty()) return Fail("principals are empty");
  // The updater does not ask who signed, only whether the key may; a negated principal can leave
  // ssh-keygen no name that matches, so such a line is refused instead of read more widely.
  if (principals.find('!') != std::string_view::npos) {
    return Fail("negated principals (\"!\") are not supported");
  }
  signer.principals = principals;

  std::optional<std::string_view> token = NextToken(line);
  if (!token) return Fail("quote left open");
  if (token->empty()) return Fail("no key");
  if (!IsSupportedKeyType(*token)) {
    if (LooksLikeKeyType(*token))
      return Fail("key type " + QuoteText(*token) + " is not supported");
    if (Status st = ParseOptions(*token, signer); !st) return Fail(st.error());
    token = NextToken(line);
    if (!token || token->empty()) return Fail("no key");
    if (!IsSupportedKeyType(*token)) {
      return Fail("key type " + QuoteText(*token) + " is not supported");
    }
  }
  signer.key_type = *token;

  const std::optional<std::string_view> encoded = NextToken(line);
  if (!encoded || encoded->empty()) return Fail("no key after " + signer.key_type);
  const std::optional<std::string> blob = DecodeBase64(*encoded);
  if (!blob) return Fail("the key is not valid base64");
  Result<SshPublicKey> key = SshPublicKey::FromBlob(*blob);
  if (!key) return Fail(key.error());
  if (key->type() != signer.key_type) {
    return Fail("the key is of type " + QuoteText(key->type()) + ", not " + signer.key_type);
  }
  signer.key = *blob;
  signer.comment = line;
  return signer;
}

}  // namespace

bool AllowedSigner::AllowsNamespace(std::string_view name_space) const {
  if (!namespaces) return true;
  return MatchesPatternList(*namespaces, name_space);
}

bool AllowedSigner::ValidAt(std::chrono::system_clock::time_point now) const {
  // In seconds: the clock's nanoseconds cannot hold the far years a bound may name.
  const auto at = std::chrono::floor<std::chrono::seconds>(now);
  if (valid_after && at < valid_after->at) return false;
  if (valid_before && at > valid_before->at) return false;
  return true;
}

std::optional<std::chrono::sys_seconds> ParseSignerTime(std::string_view text) {
  Result<std::chrono::sys_seconds> at = ReadSignerTime(text);
  if (!at) return std::nullopt;
  return *at;
}

Result<std::vector<AllowedSigner>> ParseAllowedSigners(std::string_view text) {
  std::vector<AllowedSigner> signers;
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    SkipBlanks(line);
    while (!line.empty() && (IsBlankChar(line.back()) || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    if (const auto c = std::ranges::find_if(line, IsControl); c != line.end()) {
      return Fail("line " + std::to_string(number) + ": " +
                  (*c == '\r' ? std::string("carriage return inside the line")
                              : "control character " + QuoteText(std::string_view(&*c, 1)) +
                                    " in the line"));
    }
    Result<AllowedSigner> signer = ParseLine(line);
    if (!signer) return Fail("line " + std::to_string(number) + ": " + signer.error().message());
    signer->line = number;
    signers.push_back(std::move(*signer));
  }
  return signers;
}

std::string FormatAllowedSigner(const AllowedSigner& signer) {
  std::string out;
  const bool quote = signer.principals.find_first_of(" \t") != std::string::npos ||
                     signer.principals.starts_with('"') || signer.principals.starts_with('#');
  out += quote ? "\"" + signer.principals + "\"" : signer.principals;
  std::vector<std::string> options;
  if (signer.namespaces) {
    std::string list;
    for (const std::string& name : *signer.namespaces) {
      list += (list.empty() ? "" : ",") + name;
    }
    options.push_back("namespaces=\"" + list + "\"");
  }
  if (signer.valid_after) options.push_back("valid-after=\"" + signer.valid_after->text + "\"");
  if (signer.valid_before) options.push_back("valid-before=\"" + signer.valid_before->text + "\"");
  for (size_t i = 0; i < options.size(); ++i) {
    out += (i == 0 ? " " : ",") + options[i];
  }
  out += " " + signer.key_type + " " + EncodeBase64(signer.key);
  if (!signer.comment.empty()) out += " " + signer.comment;
  return out;
}

Result<std::vector<AllowedSigner>> LoadAllowedSigners(const std::string& path) {
  const std::string where = "allowed signers " + path;
  // A link is followed: the setting names the file, wherever the operator keeps it. Only the
  // file's owner and whoever it trusts may decide what gets installed.
  fs::SmallFileOptions options;
  options.follow_links = true;
  options.check = [&path](const struct stat& st) -> Status {
    if (Status owner = fs::CheckOwnedByRootOrUs(path, st); !owner) return owner;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return Fail(path + " is writable by group or others (mode " + fs::ModeText(st.st_mode) +
                  "): anyone who can write it decides what gets installed");
    }
    return {};
  };
  Result<std::optional<std::string>> text = fs::ReadSmallFile(path, kMaxFileSize, options);
  if (!text) {
    // What names the file reads on after "allowed signers"; the platform's errors after a colon.
    const std::string& message = text.error().message();
    return Fail("allowed signers" + std::string(message.starts_with(path) ? " " : ": ") + message);
  }
  if (!*text) return Fail("allowed signers: " + PathError("open", path, ENOENT).message());

  Result<std::vector<AllowedSigner>> signers = ParseAllowedSigners(**text);
  if (!signers) return Fail(where + ": " + signers.error().message());
  if (signers->empty()) return Fail(where + " holds no key");
  return signers;
}

}  // namespace kolvo::sshsig
