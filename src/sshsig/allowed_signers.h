#pragma once
// The allowed_signers file: which keys may sign releases, for which namespaces and when. One key
// per line: principals, options, key type, base64 key, comment. Only what can be honoured
// exactly is accepted; any other line is an error that names it, so a line is never read more
// widely than its author wrote it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolvo::sshsig {

// A validity bound as written (YYYYMMDD or YYYYMMDDHHMM[SS], local standard time unless it ends
// in Z or UTC) and the moment it names.
struct SignerTime {
  std::string text;
  std::chrono::sys_seconds at;

  bool operator==(const SignerTime&) const = default;
};

struct AllowedSigner {
  int line = 0;  // 1-based, in the text it was read from
  std::string principals;
  std::optional<std::vector<std::string>> namespaces;  // patterns; absent: every namespace
  std::optional<SignerTime> valid_after;
  std::optional<SignerTime> valid_before;
  std::string key_type;
  std::string key;  // the key blob, decoded
  std::string comment;

  // True when the line lets its key sign in `name_space`.
  bool AllowsNamespace(std::string_view name_space) const;
  // True when `now` lies inside the line's validity window (both bounds included).
  bool ValidAt(std::chrono::system_clock::time_point now) const;
};

// Reads the text of an allowed_signers file. Blank lines and lines starting with "#" are
// skipped. Errors read "line N: ...".
Result<std::vector<AllowedSigner>> ParseAllowedSigners(std::string_view text);

// One line (without its line feed) that ParseAllowedSigners reads back to the same fields.
std::string FormatAllowedSigner(const AllowedSigner& signer);

// A validity time in ssh-keygen's forms: YYYYMMDD, YYYYMMDDHHMM or YYYYMMDDHHMMSS, each
// optionally followed by Z or UTC (any case) for UTC; without, the host's zone in its standard
// time all year, as ssh-keygen reads it. Nothing at or before the epoch, which ssh-keygen cannot
// read.
std::optional<std::chrono::sys_seconds> ParseSignerTime(std::string_view text);

// Reads and checks the file at `path`, as it is now: it must be a regular file owned by root or
// by this process's user, writable by nobody else, and hold at least one key. Errors start with
// "allowed signers".
Result<std::vector<AllowedSigner>> LoadAllowedSigners(const std::string& path);

}  // namespace kolvo::sshsig
