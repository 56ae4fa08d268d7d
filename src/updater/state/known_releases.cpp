/*
 * Keeps two small JSON-lines files in the state directory. One maps release digests to versions
 * and the other maps backup file names to versions. Both go through ReadPairs, which parses one
 * object per line, and RememberPair, which reads the whole file, puts the id last with its new
 * version, trims to the newest kMaxKnownReleases and rewrites the file. Lines run oldest first, so
 * the newest entry is always at the end.
 */
#include "updater/state/known_releases.h"

#include <algorithm>
#include <string_view>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"

namespace kolvo::updater {

namespace {

// kMaxKnownReleases lines of a digest and a version; anything far beyond is not ours.
constexpr size_t kMaxFileSize = 64 * 1024;

}  // namespace

namespace {

// The lines of a record file of `key`/version pairs, oldest first; unreadable lines skipped.
std::vector<KnownRelease> ReadPairs(const StateDir& state, const char* name, const char* key) {
  Result<std::optional<std::string>> text = state.Read(name, kMaxFileSize);
  std::vector<KnownRelease> known;
  // A read error and a missing file both give an empty list, so a damaged file loses history
  // instead of failing the caller.
  if (!text || !*text) return known;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a trailing newline is still parsed; npos empties rest so the loop ends
    // after it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    KnownRelease release;
    json::Fields fields;
    fields.String(key, &release.sha256).String("version", &release.version);
    // A line that does not parse, or lacks either field, is dropped on its own, so one damaged
    // line does not lose the others.
    if (!json::ReadObject(line, fields) || release.sha256.empty() || release.version.empty()) {
      continue;
    }
    known.push_back(std::move(release));
  }
  return known;
}

// Records `id` as `version`, replacing what was on record for it, the newest kMaxKnownReleases.
Status RememberPair(const StateDir& state, const char* name, const char* key, const std::string& id,
                    const std::string& version) {
  // Nothing to record returns success without reading or writing the file.
  if (IsBlank(version) || id.empty()) return {};
  std::vector<KnownRelease> known = ReadPairs(state, name, key);
  // The same id and version already newest means the rewrite would change nothing, so the disk
  // write is skipped.
  if (!known.empty() && known.back().sha256 == id && known.back().version == version) return {};
  // Removing any earlier entry for the id before appending keeps one entry per id and moves it to
  // the newest end, so trimming drops the least recently remembered.
  std::erase_if(known, [&](const KnownRelease& r) { return r.sha256 == id; });
  known.push_back({id, version});
  if (known.size() > kMaxKnownReleases) {
    // Drops from the oldest end: 65 entries after the append erase the first one, leaving the
    // newest 64.
    known.erase(known.begin(),
                known.begin() + static_cast<std::ptrdiff_t>(known.size() - kMaxKnownReleases));
  }
  std::string text;
  for (const KnownRelease& r : known) {
    text += json::ObjectWriter(json::ObjectWriter::Layout::kCompact)
                .String(key, r.sha256)
                .String("version", r.version)
                .Finish() +
            "\n";
  }
  return state.Write(name, text);
}

}  // namespace

std::string NormalizedDigest(std::string_view sha256) {
  return ascii::ToLower(std::string(TrimSpace(sha256)));
}

std::vector<KnownRelease> ReadKnownReleases(const StateDir& state) {
  std::vector<KnownRelease> known = ReadPairs(state, kKnownReleasesName, "sha256");
  for (KnownRelease& release : known)
    release.sha256 = NormalizedDigest(release.sha256);
  return known;
}

std::string KnownVersion(const std::vector<KnownRelease>& known, const std::string& sha256) {
  const std::string digest = NormalizedDigest(sha256);
  // Searching from the newest end returns the latest version if the file holds the same digest
  // more than once.
  for (auto it = known.rbegin(); it != known.rend(); ++it) {
    if (it->sha256 == digest) return it->version;
  }
  return "";
}

Status RememberRelease(const StateDir& state, const std::string& version,
                       const std::string& sha256) {
  return RememberPair(state, kKnownReleasesName, "sha256", NormalizedDigest(sha256), version);
}

std::string BackupVersion(const StateDir& state, const std::string& file) {
  // Backup names are compared exactly, not normalized like digests, and the scan runs oldest
  // first.
  for (const KnownRelease& backup : ReadPairs(state, kBackupVersionsName, "backup")) {
    if (backup.sha256 == file) return backup.version;
  }
  return "";
}

Status RememberBackup(const StateDir& state, const std::string& file, const std::string& version) {
  return RememberPair(state, kBackupVersionsName, "backup", file, version);
}

}  // namespace kolvo::updater
