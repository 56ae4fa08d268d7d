/*
 * Reads and writes OpenSSH allowed_signers files. Each line gives principals, optional options, a
 * key type, a base64 key blob and a free comment. LoadAllowedSigners checks the opened file's
 * type, owner, mode and size before reading it. ParseAllowedSigners then splits the text into
 * lines, and ParseLine checks each key by decoding it with SshPublicKey::FromBlob. The resulting
 * AllowedSigner answers namespace and time checks through AllowsNamespace and ValidAt.
 * FormatAllowedSigner writes it back as one line.
 */
#include "updater/allowed_signers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/quote.h"
#include "updater/ssh_key.h"

namespace kolvo::updater {

namespace {

// Far more than any list of keys; keeps a wrong path (a log, a device) from being read whole.
constexpr size_t kMaxFileSize = 1 << 20;

// Only space and tab separate fields. Line feeds are split off earlier, and carriage returns are
// trimmed only at the end of a line.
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
  // Quotes only toggle whether blanks end the token, and they stay in it. For example,
  // `namespaces="a b" ssh-ed25519 ...` yields `namespaces="a b"`, and s then starts at
  // ssh-ed25519. An empty s gives an empty token, not nullopt.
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

// Callers pass at most four characters already checked by IsTimeDigits, so the result stays at or
// below 9999.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits)
    n = n * 10 + (c - '0');
  return n;
}

// Reads the options field into `signer`.
Status ParseOptions(std::string_view field, AllowedSigner& signer) {
  // Each pass reads one name, an optional ="value", and then requires either the end of the field
  // or a comma. For example, `namespaces="git,file"` ends after one pass with two names.
  while (true) {
    size_t name_end = 0;
    while (name_end < field.size() && field[name_end] != '=' && field[name_end] != ',') {
      ++name_end;
    }
    // Names are lower-cased, so "Namespaces" and "namespaces" are the same option.
    const std::string name = ascii::ToLower(field.substr(0, name_end));
    if (name.empty()) return Fail("empty option");
    field.remove_prefix(name_end);
    std::optional<std::string> value;
    if (!field.empty() && field.front() == '=') {
      // The value must be quoted right after the '=', so namespaces=git is refused.
      if (field.size() < 2 || field[1] != '"') {
        return Fail("option " + QuoteText(name) + " needs a quoted value");
      }
      // The search starts after the opening quote. The value therefore holds no quote, and
      // everything after its closing quote is handled by the check at the end of the loop.
      const size_t close = field.find('"', 2);
      if (close == std::string_view::npos)
        return Fail("option " + QuoteText(name) + ": quote left open");
      value = std::string(field.substr(2, close - 2));
      field.remove_prefix(close + 1);
      if (value->find('\\') != std::string::npos) {
        return Fail("option " + QuoteText(name) + ": backslashes are not supported");
      }
    }

    // cert-authority is refused whether or not it carries a value.
    if (name == "cert-authority") {
      return Fail("cert-authority is not supported: list each signing key itself");
    } else if (name == "namespaces") {
      // Commas split the value into exact names. An empty item, as in "git,,file" or a trailing
      // comma, is refused, as is any pattern character. This lets AllowsNamespace compare by plain
      // equality.
      if (!value) return Fail("option namespaces needs a quoted value");
      if (signer.namespaces) return Fail("option namespaces given twice");
      std::vector<std::string> names;
      std::string_view rest = *value;
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (item.empty()) return Fail("namespaces holds an empty name");
        if (item.find_first_of("*?!") != std::string_view::npos) {
          return Fail("namespace pattern " + QuoteText(item) + " is not supported");
        }
        names.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      signer.namespaces = std::move(names);
    } else if (name == "valid-after" || name == "valid-before") {
      if (!value) return Fail("option " + name + " needs a quoted value");
      // One reference serves both bounds, so the duplicate check and the store below act on
      // whichever option was named.
      std::optional<SignerTime>& bound =
          name == "valid-after" ? signer.valid_after : signer.valid_before;
      if (bound) return Fail("option " + name + " given twice");
      const std::optional<std::chrono::sys_seconds> at = ParseSignerTime(*value);
      if (!at) {
        return Fail("option " + name + ": " + QuoteText(*value) +
                    " is not a time in the form YYYYMMDD[HHMM[SS]][Z]");
      }
      // The text is kept as written, so FormatAllowedSigner writes back the same form; at holds
      // the parsed instant.
      bound = SignerTime{*value, *at};
    } else {
      return Fail("unknown option " + QuoteText(name));
    }

    if (field.empty()) return {};
    if (field.front() != ',') return Fail("option " + QuoteText(name) + ": text follows its value");
    field.remove_prefix(1);
  }
}

// The caller has already trimmed blanks at both ends and dropped comment lines.
Result<AllowedSigner> ParseLine(std::string_view line) {
  AllowedSigner signer;
  // Principals are either one quoted string or a run of non-blank characters.
  std::string_view principals;
  // Quoted principals end at the next quote, since no escapes are read. The quotes are not kept,
  // and a blank must follow them.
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
  signer.principals = principals;

  // The second token is the key type when it names a supported one. Otherwise it must be the
  // options field, and the key type comes after it.
  std::optional<std::string_view> token = NextToken(line);
  if (!token) return Fail("quote left open");
  if (token->empty()) return Fail("no key");
  if (!IsSupportedKeyType(*token)) {
    if (LooksLikeKeyType(*token))
      return Fail("key type " + QuoteText(*token) + " is not supported");
    // The error from ParseOptions is passed on as is, and ParseAllowedSigners adds the line
    // number.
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
  // The decoded key must also carry the stated type. A line that says ssh-rsa but holds an
  // ssh-ed25519 blob is refused.
  Result<SshPublicKey> key = SshPublicKey::FromBlob(*blob);
  if (!key) return Fail(key.error());
  if (key->type() != signer.key_type) {
    return Fail("the key is of type " + QuoteText(key->type()) + ", not " + signer.key_type);
  }
  // Only the raw blob is stored. The parsed key served as the check and is dropped here.
  signer.key = *blob;
  // The comment is whatever follows the key after blanks, inner spaces included; it is empty when
  // nothing follows.
  signer.comment = line;
  return signer;
}

}  // namespace

bool AllowedSigner::AllowsNamespace(std::string_view name_space) const {
  // A signer without a namespaces option accepts every namespace.
  if (!namespaces) return true;
  return std::ranges::find(*namespaces, name_space) != namespaces->end();
}

bool AllowedSigner::ValidAt(std::chrono::system_clock::time_point now) const {
  // In seconds: the clock's nanoseconds cannot hold the far years a bound may name.
  const auto at = std::chrono::floor<std::chrono::seconds>(now);
  // Both bounds are inclusive: an instant equal to either bound still counts as valid.
  if (valid_after && at < valid_after->at) return false;
  if (valid_before && at > valid_before->at) return false;
  return true;
}

std::optional<std::chrono::sys_seconds> ParseSignerTime(std::string_view text) {
  // A trailing Z means UTC. Without it, the time is read in the local zone through mktime.
  const bool utc = text.ends_with('Z');
  if (utc) text.remove_suffix(1);
  // The accepted lengths are 8, 12 and 14: date, then hour and minute, then seconds. With 12
  // digits, the hour comes from digits 8–9, the minute from 10–11, and the second is 0.
  if ((text.size() != 8 && text.size() != 12 && text.size() != 14) || !IsTimeDigits(text)) {
    return std::nullopt;
  }
  const int year = Number(text.substr(0, 4));
  const int month = Number(text.substr(4, 2));
  const int day = Number(text.substr(6, 2));
  const int hour = text.size() > 8 ? Number(text.substr(8, 2)) : 0;
  const int minute = text.size() > 8 ? Number(text.substr(10, 2)) : 0;
  const int second = text.size() > 12 ? Number(text.substr(12, 2)) : 0;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() rejects a month of 13, or a day past the month's end, leap years included.
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (utc) {
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone's rules decide
  // A result of -1 is also a real instant, one second before the epoch. errno is cleared first so
  // that only -1 with errno set counts as failure.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == -1 && errno != 0) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

Result<std::vector<AllowedSigner>> ParseAllowedSigners(std::string_view text) {
  std::vector<AllowedSigner> signers;
  // Every physical line is counted, blank and comment lines included, so error messages name the
  // line as an editor shows it.
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still read, because nl is npos and the rest is consumed.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    SkipBlanks(line);
    // Trailing carriage returns are stripped as well, so files with CRLF endings parse the same
    // way.
    while (!line.empty() && (IsBlankChar(line.back()) || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // A '#' marks a comment only as the first non-blank character; elsewhere it belongs to the
    // principals or to the key comment.
    if (line.empty() || line.front() == '#') continue;
    Result<AllowedSigner> signer = ParseLine(line);
    if (!signer) return Fail("line " + std::to_string(number) + ": " + signer.error().message());
    signer->line = number;
    signers.push_back(std::move(*signer));
  }
  return signers;
}

std::string FormatAllowedSigner(const AllowedSigner& signer) {
  std::string out;
  // Principals are quoted when they hold a blank or begin with a quote or '#'. Otherwise ParseLine
  // would split them, strip the quote or skip the line as a comment.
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
  // The stored raw blob is base64-encoded again, so the key field comes back in the form ParseLine
  // decodes.
  out += " " + signer.key_type + " " + EncodeBase64(signer.key);
  if (!signer.comment.empty()) out += " " + signer.comment;
  return out;
}

Result<std::vector<AllowedSigner>> LoadAllowedSigners(const std::string& path) {
  const std::string where = "allowed signers " + path;
  // Non-blocking, so that a FIFO in its place fails the type check instead of hanging the cycle.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail("allowed signers: " + PathError("open", path, errno).message());
  fs::File file(fd, path);

  // The checks look at the file that was opened, so a rename between them and the read changes
  // nothing.
  struct stat st {};
  // fstat is taken on the open descriptor, so every check below describes the same file that is
  // read.
  if (::fstat(fd, &st) != 0)
    return Fail("allowed signers: " + PathError("stat", path, errno).message());
  if (!S_ISREG(st.st_mode)) return Fail(where + " is not a regular file");
  // The file must belong to root or to the effective uid of this process.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(where + " is owned by uid " + std::to_string(st.st_uid) +
                ", not by root or by this process's user (uid " + std::to_string(::geteuid()) +
                ")");
  }
  // For example, mode 0664 is refused and reported as 0664; only the permission bits are printed.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(where + " is writable by group or others (mode " + mode +
                "): anyone who can write it decides what gets installed");
  }
  // The size is checked before the read and again while reading, since the file may grow after
  // fstat.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    return Fail(where + " is larger than " + std::to_string(kMaxFileSize) + " bytes");
  }

  std::string text;
  char buf[8192];
  while (true) {
    Result<size_t> n = file.Read(buf);
    if (!n) return Fail("allowed signers: " + n.error().message());
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > kMaxFileSize) {
      return Fail(where + " is larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
  }

  Result<std::vector<AllowedSigner>> signers = ParseAllowedSigners(text);
  if (!signers) return Fail(where + ": " + signers.error().message());
  // A file with only comments or blank lines parses without error, but it is refused here because
  // it names no signer.
  if (signers->empty()) return Fail(where + " holds no key");
  return signers;
}

}  // namespace kolvo::updater
