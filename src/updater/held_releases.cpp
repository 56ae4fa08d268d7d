/*
 * Keeps a JSON-lines file in the work directory of failed releases, each a version, a lowercase
 * SHA-256 and the time it failed. FindHeld matches entries against a version and digest while the
 * hold lasts. RecordFailedRelease reads the file and drops duplicates and expired entries. It then
 * appends the new failure, trims the list to kMaxHeldReleases and rewrites the whole file.
 */
#include "updater/held_releases.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/pending_file.h"
#include "base/text.h"

namespace kolvo::updater {

namespace {

using std::chrono::system_clock;

constexpr const char* kFileName = "held-releases.jsonl";
// kMaxHeldReleases lines of a version, a digest and a number; anything far beyond is not ours.
constexpr size_t kMaxFileSize = 256 * 1024;

std::string Lower(std::string_view text) {
  // Surrounding space is trimmed before lowering, so digests compare equal whatever their case or
  // padding.
  std::string out(TrimSpace(text));
  for (char& c : out)
    c = ascii::ToLower(c);
  return out;
}

int64_t UnixMillis(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

system_clock::time_point HeldUntil(const HeldRelease& release, std::chrono::nanoseconds hold) {
  return release.failed_at + std::chrono::duration_cast<system_clock::duration>(hold);
}

}  // namespace

std::string HeldReleasesPath(const std::string& work_dir) {
  return fs::Join({work_dir, kFileName});
}

Result<std::vector<HeldRelease>> ReadHeldReleases(const std::string& work_dir) {
  auto text = fs::ReadSmallFile(HeldReleasesPath(work_dir), kMaxFileSize);
  if (!text) return Fail("held releases: " + text.error().message());
  if (!*text) return std::vector<HeldRelease>();

  std::vector<HeldRelease> held;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a trailing newline is still read.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    HeldRelease release;
    int64_t failed_at_ms = -1;
    json::Fields fields;
    fields.String("version", &release.version)
        .String("sha256", &release.sha256)
        .Int64("failed_at_unix_ms", &failed_at_ms);
    // A line that doesn't parse or lacks a field is skipped, so one bad line loses only its own
    // entry.
    if (!json::ReadObject(line, fields) || release.version.empty() || release.sha256.empty() ||
        failed_at_ms < 0) {
      continue;
    }
    release.sha256 = Lower(release.sha256);
    release.failed_at = system_clock::time_point(std::chrono::milliseconds(failed_at_ms));
    held.push_back(std::move(release));
  }
  return held;
}

Status RecordFailedRelease(const std::string& work_dir, const HeldRelease& failed,
                           std::chrono::nanoseconds hold) {
  auto read = ReadHeldReleases(work_dir);
  // An unreadable file is treated as empty, and recording goes ahead and rewrites it.
  std::vector<HeldRelease> held = read ? std::move(*read) : std::vector<HeldRelease>();
  HeldRelease entry = failed;
  entry.sha256 = Lower(entry.sha256);
  // Drops an earlier entry for the same version and digest, and every entry whose hold ended at or
  // before this failure. For example, with a 1 h hold, an entry that failed at 10:00 goes when the
  // new one is stamped 11:00 or later.
  std::erase_if(held, [&](const HeldRelease& r) {
    return (r.version == entry.version && r.sha256 == entry.sha256) ||
           HeldUntil(r, hold) <= entry.failed_at;
  });
  held.push_back(std::move(entry));
  // Keeps only the newest kMaxHeldReleases entries, since new ones are appended at the end.
  if (held.size() > kMaxHeldReleases) {
    held.erase(held.begin(), held.end() - static_cast<ptrdiff_t>(kMaxHeldReleases));
  }
  std::string text;
  for (const HeldRelease& r : held) {
    text += json::ObjectWriter(json::ObjectWriter::Layout::kCompact)
                .String("version", r.version)
                .String("sha256", r.sha256)
                .Int64("failed_at_unix_ms", UnixMillis(r.failed_at))
                .Finish() +
            "\n";
  }
  if (auto st = fs::MkdirAll(work_dir, 0755); !st) return st;
  return fs::ReplaceFileDurably(HeldReleasesPath(work_dir), text, 0644);
}

std::optional<HeldRelease> FindHeld(const std::vector<HeldRelease>& held,
                                    const std::string& version, const std::string& sha256,
                                    std::chrono::nanoseconds hold, system_clock::time_point now) {
  const std::string digest = Lower(sha256);
  if (digest.empty() || hold <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // Searched from newest to oldest, so the latest matching entry is the one returned.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    // A stamp more than a hold ahead of the clock says nothing about when the release failed.
    const bool believable = it->failed_at - now < hold;
    if (it->version == version && it->sha256 == digest && now < HeldUntil(*it, hold) &&
        believable) {
      return *it;
    }
  }
  return std::nullopt;
}

std::string FormatUTC(system_clock::time_point time) {
  const std::time_t seconds = system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[32];
  // strftime returns 0 when the text doesn't fit, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace kolvo::updater
