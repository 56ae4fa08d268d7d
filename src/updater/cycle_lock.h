#pragma once
// One update cycle at a time per installed binary, whichever process runs it: a `once` started by
// hand while the service is mid-update would otherwise race it on the same staging, ".new" and
// ".rollback" names, and a file whose digest was never checked could go live.

#include <string>

#include "base/error.h"
#include "base/instance_lock.h"

namespace kolvo::updater {

// Takes the cycle lock for `current_binary`, or fails at once with an error that names the
// binary and, when it can be learnt, the pid of the process whose cycle holds it.
Result<InstanceLock> LockCycle(const std::string& current_binary);

}  // namespace kolvo::updater
