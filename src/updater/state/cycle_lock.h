#pragma once
// One update cycle at a time per installed binary, whichever process runs it: a `once` started by
// hand while the service is mid-update would otherwise race it on the same staging, ".new" and
// ".rollback" names, and a file whose digest was never checked could go live.
//
// The lock is a file in a directory of the updater's own user: /run/kolvo-node-updater for root
// (the unit's RuntimeDirectory=), $XDG_RUNTIME_DIR/kolvo-node-updater or
// /tmp/kolvo-node-updater-UID for other users. Its name comes from the binary's directory with
// every link resolved, plus the file name, so two spellings of one binary share one lock.

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/instance_lock.h"

namespace kolvo::updater {

// Where the calling user's cycle locks live; created (mode 0700) when missing.
Result<std::string> CycleLockDirectory();

// The binary's path as the lock sees it: absolute, its directory with every link resolved (when
// the directory exists), then the file name.
std::string ResolvedBinaryPath(const std::string& current_binary);

// Takes the cycle lock for `current_binary`, or fails at once with an error that names the
// binary and, when it can be learnt, the pid of the process whose cycle holds it.
Result<InstanceLock> LockCycle(const std::string& current_binary);

// The pid of the process whose cycle holds the lock of `current_binary` now, or nothing when no
// cycle runs. Takes nothing: safe beside a cycle.
std::optional<pid_t> CycleHolder(const std::string& current_binary);

// One `run` per installed binary: a second one, started by hand beside the service, would poll
// the panel alongside it and install releases outside the service's sandbox. Held for the whole
// life of `run`; fails at once with an error that names the binary and the first one's pid.
Result<InstanceLock> LockService(const std::string& current_binary);

// Whether a cycle of `current_binary` runs now, in any process whose locks the caller can see: its
// own user's, and for a user other than root also root's, where the service keeps its lock. When
// root's lock directory is closed to the caller, `unseen` says so instead of a "no cycle" that
// may be wrong.
struct RunningCycle {
  std::optional<pid_t> pid;
  std::string unseen;
};
RunningCycle FindRunningCycle(const std::string& current_binary);

// Takes the lock of a state directory, which a cycle holds after the binary's: two configurations
// for two binaries may share one work directory and so one state directory, whose install record
// and held releases are then used by one cycle at a time. Fails at once, naming the directory and
// the holder's pid, while another cycle uses it.
Result<InstanceLock> LockStateDirectory(const std::string& state_dir);

}  // namespace kolvo::updater
