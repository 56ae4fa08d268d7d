/*
 * Reads an optional file of NAME=value lines that supplies values for $VAR references the process
 * environment lacks, and explains why a reference came out empty. Environment::Read takes the path
 * from an EnvironmentFileChoice, reads it through fs::ReadSmallFile with an ownership and mode
 * check, and passes the text to ParseEnvironmentFile, which calls ParseValue for each assignment.
 * Lookup, Expand and Absence consult the process environment first and the file's values second.
 * EnvFileFlag registers the env-file flag and records whether it was set, which decides whether a
 * missing file is an error.
 */
#include "updater/config/env_file.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/ascii.h"
#include "base/fs.h"
#include "updater/config/syntax.h"

namespace kolvo::updater {
namespace {

// Far more than a few assignments; anything near it is not an environment file.
constexpr size_t kMaxEnvironmentFile = 64 * 1024;

// For example, "A1_B" and "_x" pass, while "1A", "" and "A-B" fail.
bool IsVariableName(std::string_view s) {
  if (s.empty() || ascii::IsDigit(s[0])) return false;
  for (const char c : s) {
    if (!(ascii::IsLetter(c) || ascii::IsDigit(c) || c == '_')) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The value written after "=", or what is wrong with it.
Result<std::string> ParseValue(std::string_view v) {
  std::string out;
  if (!v.empty() && v.front() == '\'') {
    const size_t close = v.find('\'', 1);
    if (close == std::string_view::npos)
      return Fail("a single quote that does not end on its line");
    if (close + 1 != v.size()) return Fail("text after the closing quote");
    // For 'ab' the closing quote is at 3, so substr(1, 2) gives "ab"; for '' it gives an empty
    // value.
    return std::string(v.substr(1, close - 1));
  }
  if (!v.empty() && v.front() == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') {
        if (i + 1 != v.size()) return Fail("text after the closing quote");
        return out;
      }
      if (c == '\\') {
        // A backslash that ends the text reads as '\0', which fails the check below and so is
        // reported.
        const char next = i + 1 < v.size() ? v[i + 1] : '\0';
        if (next != '"' && next != '\\' && next != '$' && next != '`') {
          return Fail(
              "a backslash inside double quotes may only escape \" \\ $ or ` (put the value in "
              "single quotes)");
        }
        out += next;
        ++i;
        continue;
      }
      out += c;
    }
    // This is reached when the loop runs out before a closing quote, including for a lone ".
    return Fail("a double quote that does not end on its line");
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
    } else if (i + 1 == v.size()) {
      return Fail(
          "a backslash at the end of the line (a continuation): write the value on one line");
    } else {
      out += v[++i];
    }
  }
  return out;
}

}  // namespace

// Returns at the first bad line, with the path and the 1-based line number in the message. Blank
// lines, lines starting with # or ;, and lines without "=" are skipped.
Result<std::map<std::string, std::string, std::less<>>> ParseEnvironmentFile(
    std::string_view text, const std::string& path) {
  std::map<std::string, std::string, std::less<>> values;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto problem = [&](std::string_view what) {
      return Fail(path + " line " + std::to_string(number) + ": " + std::string(what));
    };
    // Only the CR of a CRLF ending is dropped; a CR anywhere else in the line is an error.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return problem("a NUL byte");
    if (line.find('\r') != std::string_view::npos)
      return problem("a carriage return inside the line");
    line = TrimBlanks(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The name is not quoted back: a line typed wrong may hold the secret.
    if (!IsVariableName(line.substr(0, eq))) {
      return problem(
          "the text before \"=\" is not a variable name (letters, digits and \"_\", not starting "
          "with a digit, nothing before it)");
    }
    Result<std::string> value = ParseValue(TrimBlanks(line.substr(eq + 1)));
    if (!value) return problem(value.error().message());
    // A name assigned twice keeps its last value.
    values.insert_or_assign(std::string(line.substr(0, eq)), std::move(*value));
  }
  return values;
}

Result<Environment> Environment::Read(const EnvironmentFileChoice& choice) {
  Environment env;
  // An empty path means no file: Lookup then sees only the process environment.
  if (choice.path.empty()) return env;
  env.file_ = choice.path;
  const std::string& path = choice.path;
  fs::SmallFileOptions options;
  // The operator names the file, and may keep it elsewhere; the opened file itself is checked.
  options.follow_links = true;
  options.check = [&path](const struct stat& st) -> Status {
    if (Status owner = fs::CheckOwnedByRootOrUs(path, st); !owner) return owner;
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
      return Fail(path + " may be read or written by group or others (mode " +
                  fs::ModeText(st.st_mode) +
                  "): an environment file holds the node secret, for its owner alone (chmod 600)");
    }
    return {};
  };
  // The unit's file is root's: another user's `status` or `check-config` goes on without it, and
  // an error about a reference says why it found nothing there.
  if (!choice.named && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 &&
      errno == EACCES) {
    env.file_closed_ = true;
    return env;
  }
  Result<std::optional<std::string>> text = fs::ReadSmallFile(path, kMaxEnvironmentFile, options);
  if (!text) return Fail(std::move(text.error()));
  // An empty optional is taken as a missing file, which is an error only when the path was named.
  if (!*text) {
    if (choice.named) return Fail(PathError("open", path, ENOENT));
    return env;
  }
  auto values = ParseEnvironmentFile(**text, path);
  if (!values) return Fail(std::move(values.error()));
  env.file_found_ = true;
  env.values_ = std::move(*values);
  return env;
}

// The process environment takes precedence, so a name it holds, even with an empty value, hides
// the file's value.
std::optional<std::string> Environment::Lookup(std::string_view name) const {
  if (std::optional<std::string> value = LookupEnvironment(name)) return value;
  if (const auto it = values_.find(name); it != values_.end()) return it->second;
  return std::nullopt;
}

std::string Environment::Expand(std::string_view text) const {
  return ExpandEnvironment(text, [this](std::string_view name) { return Lookup(name); });
}

// Returns "" when the name has a non-empty value; otherwise returns a phrase that follows the name
// in a message, checking the sources in the same order as Lookup.
std::string Environment::Absence(std::string_view name) const {
  if (std::optional<std::string> value = LookupEnvironment(name)) {
    return value->empty() ? "is empty in the environment" : "";
  }
  if (const auto it = values_.find(name); it != values_.end()) {
    return it->second.empty() ? "is empty in " + file_ : "";
  }
  if (file_.empty()) return "is not set in the environment";
  return "is not set in the environment nor in " + file_ +
         (file_found_    ? ""
          : file_closed_ ? " (not readable by uid " + std::to_string(::geteuid()) + ")"
                         : " (no such file)");
}

namespace {

constexpr const char* kEnvFileHelp =
    "environment file for $VAR references not set in the environment ('' for none)";

}  // namespace

EnvFileFlag::EnvFileFlag(FlagSet& flags, bool listed)
    : flags_(flags),
      path_(listed ? flags.String("env-file", kDefaultEnvironmentFile, kEnvFileHelp)
                   : flags.UnlistedString("env-file", kDefaultEnvironmentFile, kEnvFileHelp)) {}

// The second field is true when the env-file flag was set; Read then fails on a missing file
// instead of going on without it.
EnvironmentFileChoice EnvFileFlag::Choice() const {
  return {*path_, flags_.IsSet("env-file")};
}

}  // namespace kolvo::updater
