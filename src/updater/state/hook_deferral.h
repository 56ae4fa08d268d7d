#pragma once
// Since when service.pre_install has been deferring the release on offer. The hook may say "not
// now" (exit status 75) for at most service.defer_limit for the same release: a node that is
// never idle must still update. A small file in the state directory, so that `run` after a restart
// and a `once` started by a timer count from the same first deferral; a file that is missing or
// cannot be read starts the count again.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

struct HookDeferral {
  std::string version;
  std::string sha256;  // lower-case hexadecimal, the digest of the staged release
  std::chrono::system_clock::time_point since;  // the first deferral of this release
};

// The file's name in the state directory.
inline constexpr const char* kHookDeferralName = "hook-deferral.json";

// The deferral on record; nothing when there is no file or it cannot be read as ours.
std::optional<HookDeferral> ReadHookDeferral(const StateDir& state);

// The first deferral of `version` with `sha256`: the one on record when it is of the same release
// (and not stamped in the future), otherwise a new one from `now`, written durably.
Result<HookDeferral> RecordHookDeferral(const StateDir& state, const std::string& version,
                                        const std::string& sha256,
                                        std::chrono::system_clock::time_point now);

// Removes the record: the hook let a release through, or the update went on without it.
Status ClearHookDeferral(const StateDir& state);

}  // namespace kolvo::updater
