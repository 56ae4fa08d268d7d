/*
 * Keeps held releases as one compact JSON object per line, in the order they were added, so the
 * file runs oldest to newest. RecordFailedRelease and HoldByOperator both go through AddHeld,
 * which reads, replaces, prunes and rewrites the file via WriteHeldReleases; ReleaseHolds rewrites
 * it without the matches. FindHeld works on a vector already read and decides whether an offer is
 * held now.
 */
#include "updater/state/held_releases.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "base/json.h"
#include "updater/state/known_releases.h"

namespace kolvo::updater {

namespace {

using std::chrono::system_clock;

// kMaxHeldReleases lines of a version, a digest and a number; anything far beyond is not ours.
constexpr size_t kMaxFileSize = 256 * 1024;

system_clock::time_point HeldUntil(const HeldRelease& release, std::chrono::nanoseconds hold) {
  return release.failed_at + std::chrono::duration_cast<system_clock::duration>(hold);
}

}  // namespace

Result<std::vector<HeldRelease>> ReadHeldReleases(const StateDir& state) {
  auto text = state.Read(kHeldReleasesName, kMaxFileSize);
  if (!text) return Fail("held releases: " + text.error().message());
  if (!*text) return std::vector<HeldRelease>();

  std::vector<HeldRelease> held;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    HeldRelease release;
    int64_t failed_at_ms = -1;
    std::string why;
    json::Fields fields;
    fields.String("version", &release.version)
        .String("sha256", &release.sha256)
        .Int64("failed_at_unix_ms", &failed_at_ms)
        .String("why", &why);
    // Only the operator holds a release whose version is not known: by its digest alone.
    if (!json::ReadObject(line, fields) || (release.version.empty() && why != "operator") ||
        release.sha256.empty() || !FromUnixMillis(failed_at_ms)) {
      continue;
    }
    // Normalized on read as well as on write, so a line written by hand compares like one written
    // here.
    release.sha256 = NormalizedDigest(release.sha256);
    release.failed_at = *FromUnixMillis(failed_at_ms);
    release.by_operator = why == "operator";
    held.push_back(std::move(release));
  }
  return held;
}

namespace {

Status WriteHeldReleases(const StateDir& state, std::vector<HeldRelease> held) {
  // The newest failures stay; an operator's holds stay until lifted.
  while (held.size() > kMaxHeldReleases) {
    // Entries keep their order of addition, so this is the oldest failure; only when every entry
    // is an operator's hold does the oldest of those go. Example: 33 entries whose first two are
    // operator holds lose the third.
    auto oldest =
        std::find_if(held.begin(), held.end(), [](const HeldRelease& r) { return !r.by_operator; });
    held.erase(oldest != held.end() ? oldest : held.begin());
  }
  std::string text;
  for (const HeldRelease& r : held) {
    json::ObjectWriter line(json::ObjectWriter::Layout::kCompact);
    line.String("version", r.version)
        .String("sha256", r.sha256)
        .Int64("failed_at_unix_ms", UnixMillis(r.failed_at));
    // Without "why", ReadHeldReleases reads the entry back as a failure.
    if (r.by_operator) line.String("why", "operator");
    text += line.Finish() + "\n";
  }
  return state.Write(kHeldReleasesName, text);
}

Status AddHeld(const StateDir& state, HeldRelease entry, std::chrono::nanoseconds hold) {
  auto read = ReadHeldReleases(state);
  // An unreadable file counts as empty here and is overwritten with the new entry alone.
  std::vector<HeldRelease> held = read ? std::move(*read) : std::vector<HeldRelease>();
  entry.sha256 = NormalizedDigest(entry.sha256);
  // An entry for the same version and digest goes whatever its kind, so an operator hold replaces
  // a failure and the reverse. Failures whose hold ended by the new stamp go too: with a 24-hour
  // hold, one from 09:00 yesterday goes when the new one is stamped 10:00 today. With
  // nanoseconds::max no failure expires and HeldUntil is not computed.
  std::erase_if(held, [&](const HeldRelease& r) {
    return (r.version == entry.version && r.sha256 == entry.sha256) ||
           (!r.by_operator && hold != std::chrono::nanoseconds::max() &&
            HeldUntil(r, hold) <= entry.failed_at);
  });
  // Appended last: newest for trimming and for FindHeld's backward scan.
  held.push_back(std::move(entry));
  return WriteHeldReleases(state, std::move(held));
}

}  // namespace

Status RecordFailedRelease(const StateDir& state, const HeldRelease& failed,
                           std::chrono::nanoseconds hold) {
  HeldRelease entry = failed;
  entry.by_operator = false;
  return AddHeld(state, std::move(entry), hold);
}

Status HoldByOperator(const StateDir& state, const HeldRelease& release) {
  HeldRelease entry = release;
  entry.by_operator = true;
  // Failures whose hold has ended go as well; without a hold setting, none is judged ended.
  return AddHeld(state, std::move(entry), std::chrono::nanoseconds::max());
}

Result<std::vector<HeldRelease>> ReleaseHolds(const StateDir& state, const std::string& version) {
  auto read = ReadHeldReleases(state);
  if (!read) return Fail(std::move(read.error()));
  std::vector<HeldRelease> kept, released;
  for (HeldRelease& r : *read) {
    const bool matches =
        version.empty() || r.version == version || r.sha256 == NormalizedDigest(version);
    (matches ? released : kept).push_back(std::move(r));
  }
  // Nothing matched: the file is not rewritten.
  if (released.empty()) return released;
  if (Status written = WriteHeldReleases(state, std::move(kept)); !written) {
    return Fail(std::move(written.error()));
  }
  return released;
}

std::optional<HeldRelease> FindHeld(const std::vector<HeldRelease>& held,
                                    const std::string& version, const std::string& sha256,
                                    std::chrono::nanoseconds hold, system_clock::time_point now) {
  const std::string digest = NormalizedDigest(sha256);
  if (digest.empty()) return std::nullopt;
  // Scanned newest first, so the latest matching entry is returned.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->by_operator) {
      if ((it->version.empty() || it->version == version) && it->sha256 == digest) return *it;
      continue;
    }
    // A zero or negative hold turns failure holds off, leaving only the operator's.
    if (hold <= std::chrono::nanoseconds::zero()) continue;
    // A stamp more than a hold ahead of the clock says nothing about when the release failed.
    const bool believable = it->failed_at - now < hold;
    // Example with a one-hour hold: a failure stamped 30 minutes ahead holds until 90 minutes from
    // now; one stamped two hours ahead is ignored.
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
  // to_time_t drops sub-second parts; strftime gives 0, and so an empty string, when the text
  // would not fit in 32 bytes.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace kolvo::updater
