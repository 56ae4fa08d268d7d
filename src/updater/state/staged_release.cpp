/*
 * Writes, reads and clears the staged release record. The record is one indented JSON object in
 * the state directory, holding a version, two digests, a download URL and the staging time in Unix
 * milliseconds. Reading mirrors writing field for field. It tells no record (an empty optional)
 * apart from a record that cannot be parsed or is incomplete (an error).
 */
#include "updater/state/staged_release.h"

#include "base/json.h"

namespace kolvo::updater {

namespace {

// A version, two digests and a URL.
constexpr size_t kMaxRecordSize = 64 * 1024;

}  // namespace

Status WriteStagedRelease(const StateDir& state, const StagedRelease& staged) {
  // Milliseconds since the clock's epoch, truncated by duration_cast: a time 1.2345 s after the
  // epoch is stored as 1234.
  const int64_t staged_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(staged.staged_at.time_since_epoch())
          .count();
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .String("version", staged.version)
                               .String("sha256", staged.sha256)
                               .String("offered_sha256", staged.offered_sha256)
                               .String("download_url", staged.download_url)
                               .Int64("staged_at_unix_ms", staged_ms)
                               .Finish() +
                           "\n";
  return state.Write(kStagedReleaseName, text);
}

Result<std::optional<StagedRelease>> ReadStagedRelease(const StateDir& state) {
  const std::string path = state.PathOf(kStagedReleaseName);
  auto text = state.Read(kStagedReleaseName, kMaxRecordSize);
  if (!text) return Fail("staged release: " + text.error().message());
  // No file is an empty optional, not an error.
  if (!*text) return std::optional<StagedRelease>();
  StagedRelease staged;
  // A missing field leaves -1, which then goes through the same FromUnixMillis check as any stored
  // value.
  int64_t staged_ms = -1;
  json::Fields fields;
  fields.String("version", &staged.version)
      .String("sha256", &staged.sha256)
      .String("offered_sha256", &staged.offered_sha256)
      .String("download_url", &staged.download_url)
      .Int64("staged_at_unix_ms", &staged_ms);
  if (auto read = json::ReadObject(**text, fields); !read) {
    return Fail("staged release " + path + ": " + read.error().message());
  }
  // offered_sha256 and download_url may be empty; only the version, the digest and a time that
  // FromUnixMillis accepts are required.
  if (staged.version.empty() || staged.sha256.empty() || !FromUnixMillis(staged_ms)) {
    return Fail("staged release " + path + ": incomplete");
  }
  staged.staged_at = *FromUnixMillis(staged_ms);
  return std::optional<StagedRelease>(std::move(staged));
}

Status ClearStagedRelease(const StateDir& state) {
  return state.Remove(kStagedReleaseName);
}

}  // namespace kolvo::updater
