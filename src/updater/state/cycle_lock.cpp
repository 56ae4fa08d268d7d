#include "updater/state/cycle_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/sha256.h"

namespace kolvo::updater {

namespace {

std::string BaseName(const std::string& clean_path) {
  const size_t slash = clean_path.rfind('/');
  return slash == std::string::npos ? clean_path : clean_path.substr(slash + 1);
}

// A file name for the lock: the digest of the resolved path, so every path fits and none can
// reach outside the directory.
std::string LockFileName(std::string_view kind, const std::string& resolved) {
  Result<Sha256> digest = Sha256::New();
  if (digest && digest->Update(resolved)) {
    if (Result<std::string> hex = digest->HexDigest()) {
      return std::string(kind) + "-" + *hex + ".lock";
    }
  }
  // Only when the digest itself is broken: one lock for everything of that kind.
  return std::string(kind) + ".lock";
}

// Takes the lock `kind` for `resolved`, or fails with `busy` and the holder's pid.
Result<InstanceLock> Lock(std::string_view kind, const std::string& resolved, std::string busy) {
  Result<std::string> dir = CycleLockDirectory();
  if (!dir) return Fail(dir.error());
  const std::string name = LockFileName(kind, resolved);
  Result<std::optional<InstanceLock>> lock = InstanceLock::TryAcquire(*dir, name, resolved);
  if (!lock) return Fail(lock.error());
  if (*lock) return std::move(**lock);
  if (std::optional<pid_t> holder = InstanceLock::Holder(*dir, name)) {
    busy += " (pid " + std::to_string(*holder) + ")";
  }
  return Fail(Error(std::move(busy), ErrorKind::kBusy));
}

}  // namespace

namespace {

// Root's, and so the service's (the unit's RuntimeDirectory=).
constexpr const char* kRootLockDirectory = "/run/kolvo-node-updater";

// The directory's name for the calling user, whether or not it exists.
std::string CycleLockDirectoryPath() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return kRootLockDirectory;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    return fs::Join({runtime, "kolvo-node-updater"});
  }
  return "/tmp/kolvo-node-updater-" + std::to_string(uid);
}

}  // namespace

Result<std::string> CycleLockDirectory() {
  const std::string dir = CycleLockDirectoryPath();
  // Someone else's directory of that name is refused below, not used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir, errno));
  }
  if (Status st = InstanceLock::CheckDirectory(dir); !st) return Fail(st.error());
  return dir;
}

std::string ResolvedBinaryPath(const std::string& current_binary) {
  const std::string path = fs::Absolute(current_binary);
  char resolved[PATH_MAX];
  if (::realpath(fs::Dir(path).c_str(), resolved) == nullptr) return path;
  return fs::Join({resolved, BaseName(path)});
}

Result<InstanceLock> LockCycle(const std::string& current_binary) {
  const std::string path = ResolvedBinaryPath(current_binary);
  return Lock("cycle", path, "another update cycle is running for " + path);
}

Result<InstanceLock> LockService(const std::string& current_binary) {
  const std::string path = ResolvedBinaryPath(current_binary);
  return Lock("run", path, "another kolvo-node-updater run is serving " + path);
}

std::optional<pid_t> CycleHolder(const std::string& current_binary) {
  return InstanceLock::HolderNow(CycleLockDirectoryPath(),
                                 LockFileName("cycle", ResolvedBinaryPath(current_binary)));
}

RunningCycle FindRunningCycle(const std::string& current_binary) {
  RunningCycle found;
  found.pid = CycleHolder(current_binary);
  if (found.pid || ::geteuid() == 0) return found;
  const std::string roots = kRootLockDirectory;
  const std::string name = LockFileName("cycle", ResolvedBinaryPath(current_binary));
  struct stat st {};
  if (::stat(roots.c_str(), &st) != 0) return found;  // root has never run a cycle here
  if (::faccessat(AT_FDCWD, roots.c_str(), X_OK, AT_EACCESS) != 0) {
    found.unseen = "root's locks (" + roots + ") are closed to uid " + std::to_string(::geteuid());
    return found;
  }
  found.pid = InstanceLock::HolderNow(roots, name);
  return found;
}

Result<InstanceLock> LockStateDirectory(const std::string& state_dir) {
  std::string path = fs::Absolute(state_dir);
  if (char resolved[PATH_MAX]; ::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return Lock("state-dir", path, "another update cycle is using the state directory " + path);
}

}  // namespace kolvo::updater
