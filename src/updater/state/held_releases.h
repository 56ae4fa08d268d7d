#pragma once
// Releases that failed their health check here and are not tried again for a while: without this,
// a panel that keeps offering a broken release makes every node download it, install it, restart
// onto it and roll back at every poll. The record is a small file in the state directory, so a
// `once` started by a timer and a restarted service remember it too; it holds the most recent
// failures only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

struct HeldRelease {
  std::string version;
  std::string sha256;                               // lower-case hexadecimal
  std::chrono::system_clock::time_point failed_at;  // or when the operator rolled it back
  // Held by the operator's rollback: until `unhold`, whatever runtime.failed_release_hold says.
  bool by_operator = false;
};

// Failures kept in the file; older ones drop out.
inline constexpr size_t kMaxHeldReleases = 32;

// The record's file name in the state directory.
inline constexpr const char* kHeldReleasesName = "held-releases.jsonl";

// Every failure on record, oldest first; none when there is no file. Lines that cannot be read
// (a file from a later version, a hand edit) are skipped: losing a hold costs one more try.
Result<std::vector<HeldRelease>> ReadHeldReleases(const StateDir& state);

// Adds `failed` (replacing an entry for the same version and digest), drops entries whose hold
// ended by `failed.failed_at`, keeps the newest kMaxHeldReleases, and writes the file durably: a
// fresh temporary sibling, flushed, renamed, directory synced.
Status RecordFailedRelease(const StateDir& state, const HeldRelease& failed,
                           std::chrono::nanoseconds hold);

// Holds `version` with `sha256` until the operator lifts it (a rollback by the operator). An empty
// version holds the digest whatever version it is offered as.
Status HoldByOperator(const StateDir& state, const HeldRelease& release);

// Ends the holds of `version` (every digest) and of a digest given instead of a version, or every
// hold when `version` is empty; returns what was released. The file is rewritten durably.
Result<std::vector<HeldRelease>> ReleaseHolds(const StateDir& state, const std::string& version);

// The entry that holds `version` with `sha256` (compared without regard to case) at `now`, if any.
// An operator's hold holds whatever `hold` is.
// A failure stamped in the future (the clock was set back) counts from its stamp; one stamped
// more than a hold ahead is ignored, so that a clock set back by a year holds nothing for a year.
std::optional<HeldRelease> FindHeld(const std::vector<HeldRelease>& held,
                                    const std::string& version, const std::string& sha256,
                                    std::chrono::nanoseconds hold,
                                    std::chrono::system_clock::time_point now);

// "2026-12-15T14:00:00Z".
std::string FormatUTC(std::chrono::system_clock::time_point time);

}  // namespace kolvo::updater
