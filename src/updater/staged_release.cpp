/*
 * Keeps one small JSON record of a staged release in the work directory. Writing replaces it
 * durably with mode 0600; reading gives an empty optional when no text is found and refuses a
 * record without version, sha256 or a non-negative time; clearing treats an absent file as already
 * done. The time is stored in whole milliseconds since the Unix epoch, so finer precision is lost
 * on a round trip.
 */
#include "updater/staged_release.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/pending_file.h"

namespace kolvo::updater {

namespace {

constexpr const char* kRecordName = "staged-release.json";

// A version, two digests and a URL.
constexpr size_t kMaxRecordSize = 64 * 1024;

}  // namespace

std::string StagedReleasePath(const std::string& work_dir) {
  return fs::Join({work_dir, kRecordName});
}

Status WriteStagedRelease(const std::string& work_dir, const StagedRelease& staged) {
  // Creating the directory first lets the first write on a fresh host succeed.
  if (auto st = fs::MkdirAll(work_dir, 0755); !st) return st;
  // A staged_at 1.5 s after the epoch is stored as 1500.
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
  return fs::ReplaceFileDurably(StagedReleasePath(work_dir), text, 0600);
}

Result<std::optional<StagedRelease>> ReadStagedRelease(const std::string& work_dir) {
  const std::string path = StagedReleasePath(work_dir);
  auto text = fs::ReadSmallFile(path, kMaxRecordSize);
  if (!text) return Fail("staged release: " + text.error().message());
  // No text found is an empty optional, not an error.
  if (!*text) return std::optional<StagedRelease>();
  StagedRelease staged;
  // -1 marks the key as absent, so a record without staged_at_unix_ms fails the check below rather
  // than reading as the epoch.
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
  // offered_sha256 and download_url may be empty.
  if (staged.version.empty() || staged.sha256.empty() || staged_ms < 0) {
    return Fail("staged release " + path + ": incomplete");
  }
  staged.staged_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(staged_ms));
  return std::optional<StagedRelease>(std::move(staged));
}

Status ClearStagedRelease(const std::string& work_dir) {
  const std::string path = StagedReleasePath(work_dir);
  // ENOENT and ENOTDIR both mean there is nothing to remove, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Fail(PathError("remove", path, errno));
  }
  return {};
}

}  // namespace kolvo::updater
