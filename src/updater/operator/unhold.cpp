/*
 * Ends holds under the state directory's lock: the configuration is read unchecked, the state
 * directory opened and locked, AdoptOldLayout called with paths.work_dir, then ReleaseHolds
 * removes the matching holds and each released one becomes a printed line.
 */
#include "updater/operator/unhold.h"

#include <vector>

#include "base/instance_lock.h"
#include "updater/config/config.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/held_releases.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

Result<std::string> Unhold(const std::string& config_path, const EnvironmentFileChoice& env_file,
                           const std::string& version) {
  Result<Config> config = ReadConfigUnchecked(config_path, env_file);
  if (!config) return Fail(config.error());
  // The held releases belong to whichever cycle holds the state directory.
  Result<StateDir> state = StateDir::Open(config->paths.state_dir);
  if (!state) return Fail(state.error());
  Result<InstanceLock> lock = LockStateDirectory(state->path());
  if (!lock) return Fail(lock.error());
  (void)state->AdoptOldLayout(config->paths.work_dir);
  Result<std::vector<HeldRelease>> released = ReleaseHolds(*state, version);
  if (!released) return Fail(released.error());
  // Nothing released is reported as a failure, worded by whether a version was given.
  if (released->empty()) {
    return Fail(version.empty() ? std::string("no release is held") : "no hold for " + version);
  }
  std::string out;
  for (const HeldRelease& r : *released) {
    out += "released " + r.version + " (sha256 " + r.sha256 + ", " +
           (r.by_operator ? "rolled back by the operator" : "failed here") + " at " +
           FormatUTC(r.failed_at) + ")\n";
  }
  return out;
}

}  // namespace kolvo::updater
