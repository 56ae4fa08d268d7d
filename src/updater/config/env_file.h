#pragma once
// The environment file the unit gives the service (EnvironmentFile=), read by the commands
// themselves so that one started from a shell expands the configuration's $NAME and ${NAME} as
// the service does. Its values go only into that expansion: the process environment, which every
// child inherits, stays as it is, and a variable already set there wins.
//
// The file holds the node secret, so it must belong to root or this process's user and be closed
// to group and others. Of systemd's syntax only the part that reads the same way in both places
// is taken; anything else is an error naming the line, never a value that differs from the one
// the service gets.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"

namespace kolvo::updater {

// Where the shipped unit reads the service's environment from.
inline constexpr const char* kDefaultEnvironmentFile = "/etc/kolvo-node/updater.env";

// Which environment file the configuration's references fall back on.
struct EnvironmentFileChoice {
  std::string path;    // empty: none
  bool named = false;  // named by the operator: a missing file is an error, not an empty one
};

// The unit's file, which may be missing.
inline EnvironmentFileChoice UnitEnvironmentFile() {
  return {kDefaultEnvironmentFile, false};
}

// The variables that the text of an environment file sets, the last assignment of a name
// winning. Taken: KEY=VALUE lines (KEY of letters, digits and "_", not starting with a digit),
// blank lines and lines whose first non-blank character is "#" or ";" (comments), lines without
// "=" (ignored). Blanks around a line are dropped. VALUE is the rest of the line, taken as it is
// except that a backslash keeps the character after it; or '...' (every character as it is);
// or "..." (\" \\ \$ \` stand for the second character). Refused, with "PATH line N: ...": a
// name that is not one (also "export NAME=..." and a blank before "="), a quote that does not
// end on its line or is followed by more text, a backslash at the end of a line (a
// continuation), another backslash escape inside double quotes, a NUL byte, a carriage return
// anywhere but before the line feed.
Result<std::map<std::string, std::string, std::less<>>> ParseEnvironmentFile(
    std::string_view text, const std::string& path);

// What the configuration's references are expanded from: the process environment, then the
// environment file for the names the process does not have.
class Environment {
 public:
  // The process environment alone.
  Environment() = default;

  // The process environment and the file `choice` names, checked (owner, mode) and read: "open
  // PATH: ...", "PATH may be read or written by group or others (mode 0644): ...", a syntax
  // error. A missing file that was not named reads as an empty one.
  static Result<Environment> Read(const EnvironmentFileChoice& choice);

  // The value of `name`, from the process environment when it has the name (even empty), else
  // from the file; nothing when neither has it.
  std::optional<std::string> Lookup(std::string_view name) const;

  // `text` with its references replaced by what Lookup gives (empty when nothing).
  std::string Expand(std::string_view text) const;

  // Why `name` expands to nothing, as the rest of a sentence about it: "is not set in the
  // environment nor in /etc/kolvo-node/updater.env", "... (no such file)", "is empty in the
  // environment", "is empty in FILE"; empty when it has a value.
  std::string Absence(std::string_view name) const;

 private:
  std::string file_;          // the file looked in; empty: none
  bool file_found_ = false;   // it existed
  bool file_closed_ = false;  // the unit's file exists but is closed to this process's user
  std::map<std::string, std::string, std::less<>> values_;  // what it set
};

// The option --env-file FILE (or --env-file '' for none) of a command that loads the
// configuration; without it, the unit's file.
class EnvFileFlag {
 public:
  // `listed`: shown in the usage block. check, once and run keep theirs to -c alone.
  explicit EnvFileFlag(FlagSet& flags, bool listed = true);
  // What the command line chose, once `flags` has parsed it.
  EnvironmentFileChoice Choice() const;

 private:
  const FlagSet& flags_;
  const std::string* path_;
};

}  // namespace kolvo::updater
