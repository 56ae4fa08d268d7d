#pragma once
// Which version each release that this updater installed, found installed or restored was, by
// its SHA-256. A binary's bytes say nothing of the version they are: after an operator's rollback
// the installed file is a backup, whose name carries the version that replaced it (and in a
// file-name form at that). To hold what is really being left, the updater looks its digest up
// here. A small file in the state directory; the newest kMaxKnownReleases entries stay.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

inline constexpr const char* kKnownReleasesName = "known-releases.jsonl";
inline constexpr size_t kMaxKnownReleases = 64;

struct KnownRelease {
  std::string sha256;   // lower-case hexadecimal
  std::string version;  // as the release's offer named it
};

// A SHA-256 as the state files keep it: trimmed, lower-case.
std::string NormalizedDigest(std::string_view sha256);

// Every entry on record, oldest first; none when the file is missing or cannot be read (losing
// it costs a version shown as unknown, nothing more). Lines that cannot be read are skipped.
std::vector<KnownRelease> ReadKnownReleases(const StateDir& state);

// The version on record for `sha256` (any case), or empty when none is.
std::string KnownVersion(const std::vector<KnownRelease>& known, const std::string& sha256);

// Records that `sha256` is `version` (replacing what was on record for that digest), keeping the
// newest kMaxKnownReleases, durably. A blank version or digest records nothing.
Status RememberRelease(const StateDir& state, const std::string& version,
                       const std::string& sha256);

// Which version each backup holds, by its file name: a backup's name carries the version that
// replaced it, so what it holds is recorded when it is made (when the updater knows it).
inline constexpr const char* kBackupVersionsName = "backup-versions.jsonl";

// The version on record for the backup named `file` (its name inside paths.backup_dir), or empty.
std::string BackupVersion(const StateDir& state, const std::string& file);
// Records that the backup `file` holds `version`, keeping the newest kMaxKnownReleases entries.
// A blank version records nothing.
Status RememberBackup(const StateDir& state, const std::string& file, const std::string& version);

}  // namespace kolvo::updater
