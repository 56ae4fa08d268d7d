#pragma once
// What the updater keeps of its own doings, for the operator's `status`: the release it last
// installed or confirmed, how the last cycle ended and why, and when `run` means to start the
// next. A small file in the work directory, rewritten at the end of every cycle; one that is
// missing or damaged never holds a cycle up, it is written anew.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

// Why a cycle ended as it did, one word each. The manual page lists them with their meaning.
inline constexpr std::array<std::string_view, 23> kCycleReasons = {
    "no_update",                      // nothing offered
    "already_installed",              // the offer is the installed binary (runtime.skip_installed)
    "held",                           // the offer failed here and is held back
    "installed",                      // installed and healthy
    "rolled_back",                    // installed, failed, and the backup is back
    "health_command_not_started",     // rolled back: this host could not start the health command
    "rollback_failed",                // installed, failed, and the backup could not be restored
    "install_failed",                 // the install failed before it replaced the binary
    "kept_after_failure",             // failed after the install, kept by rollback_on_failure
    "interrupted_install_recovered",  // an earlier cycle's install was finished first
    "install_record_refused",         // an earlier cycle's record could not be acted on
    "check_failed",                   // the panel's check failed or its answer is unusable
    "manifest_failed",                // the manifest could not be fetched or read
    "download_failed",                // the release could not be downloaded
    "verify_failed",                  // the release is not the one the panel described
    "signature_refused",              // the release's signature was refused
    "backup_failed",                  // the installed binary could not be backed up
    "deferred_by_hook",               // service.pre_install asked to wait (exit status 75)
    "pre_install_failed",             // service.pre_install failed: nothing was installed
    "busy",                           // another cycle held the lock
    "stopped",                        // the updater was told to stop
    "operator_rollback",              // the operator put a backup back (`rollback`)
    "outside_window",                 // verified and staged, installed when a window opens
};

using SystemTime = std::chrono::system_clock::time_point;

struct CycleState {
  // The release as this updater last installed it (or found it already installed).
  std::string installed_version;
  std::string installed_sha256;
  std::optional<SystemTime> installed_at;
  // The last cycle that ran.
  std::optional<SystemTime> last_cycle_started;
  std::optional<SystemTime> last_cycle_ended;
  std::string last_cycle_result;  // the last verdict to the panel: healthy, no_update, ...
  std::string last_cycle_reason;  // one of kCycleReasons
  std::string last_cycle_error;   // empty when it ended well
  // The last health wait: how many probes ran and what the last one got.
  std::optional<SystemTime> last_health_wait_at;
  int64_t last_health_probes = 0;
  std::string last_health_answer;
  // When `run` starts its next cycle; nothing from `once`.
  std::optional<SystemTime> next_cycle;
  // The last run of each install hook: when, and what came of it ("exit status 0",
  // "exit status 75: LINE", ...).
  std::optional<SystemTime> last_pre_install_at;
  std::string last_pre_install;
  std::optional<SystemTime> last_post_install_at;
  std::string last_post_install;
};

// The file's name in the state directory.
inline constexpr const char* kCycleStateName = "state.json";

// The state on record; an empty one when there is no file. A file that cannot be read as ours (a
// link, a FIFO, damaged JSON) is an error that says so; a cycle then starts from an empty state
// and writes it whole. A busy cycle recorded after the last one shows as the last cycle.
Result<CycleState> ReadCycleState(const StateDir& state);

// A cycle that found the lock taken records only that, in a file of its own beside the state
// file: it holds no lock, and must not rewrite what the cycle that holds it writes.
Status WriteBusyCycle(const StateDir& state, SystemTime at, const std::string& error);

// `text` with the query and fragment of every URL in it cut to "?…": the state keeps error texts
// for `status`, and a download URL's query may carry a token the panel signed it with.
std::string WithoutURLQueries(std::string_view text);

// Replaces the file durably (a temporary sibling, flushed, renamed, the directory flushed).
Status WriteCycleState(const StateDir& dir, const CycleState& state);

}  // namespace kolvo::updater
