/*
 * Builds a lock for each binary. The directory depends on the effective user: a fixed run
 * directory for root, XDG_RUNTIME_DIR when it is absolute, and otherwise a /tmp name for that uid.
 * The binary's path is made absolute, with its directory resolved through realpath, and the lock
 * file is named by that path's SHA-256 digest. LockCycle tries the lock once and, on contention,
 * reports the holder's pid when InstanceLock can tell it.
 */
#include "updater/cycle_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/fs.h"
#include "base/sha256.h"

namespace kolvo::updater {

namespace {

std::string AbsolutePath(const std::string& path) {
  if (path.starts_with("/")) return fs::Clean(path);
  char cwd[PATH_MAX];
  // If the working directory can't be read, the relative path is only cleaned, not anchored.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fs::Clean(path);
  return fs::Join({cwd, path});
}

std::string BaseName(const std::string& clean_path) {
  const size_t slash = clean_path.rfind('/');
  return slash == std::string::npos ? clean_path : clean_path.substr(slash + 1);
}

// A file name for the lock: the digest of the resolved path, so every path fits and none can
// reach outside the directory.
std::string LockFileName(const std::string& resolved) {
  Result<Sha256> digest = Sha256::New();
  if (digest && digest->Update(resolved)) {
    if (Result<std::string> hex = digest->HexDigest()) return "cycle-" + *hex + ".lock";
  }
  return "cycle.lock";  // only when the digest itself is broken: one lock for every binary
}

}  // namespace

Result<std::string> CycleLockDirectory() {
  std::string dir;
  const uid_t uid = ::geteuid();
  if (uid == 0) {
    dir = "/run/kolvo-node-updater";
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
             runtime != nullptr && runtime[0] == '/') {
    dir = fs::Join({runtime, "kolvo-node-updater"});
  } else {
    dir = "/tmp/kolvo-node-updater-" + std::to_string(uid);
  }
  // Someone else's directory of that name is refused below, not used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir, errno));
  }
  if (Status st = InstanceLock::CheckDirectory(dir); !st) return Fail(st.error());
  return dir;
}

std::string ResolvedBinaryPath(const std::string& current_binary) {
  const std::string path = AbsolutePath(current_binary);
  char resolved[PATH_MAX];
  // Only the directory is resolved, so a symlinked binary keeps its own name rather than its
  // target's. If resolution fails, the absolute path is used as it is.
  if (::realpath(fs::Dir(path).c_str(), resolved) == nullptr) return path;
  return fs::Join({resolved, BaseName(path)});
}

Result<InstanceLock> LockCycle(const std::string& current_binary) {
  Result<std::string> dir = CycleLockDirectory();
  if (!dir) return Fail(dir.error());
  const std::string path = ResolvedBinaryPath(current_binary);
  const std::string name = LockFileName(path);
  Result<std::optional<InstanceLock>> lock = InstanceLock::TryAcquire(*dir, name, path);
  if (!lock) return Fail(lock.error());
  // Acquired: the lock is moved out to the caller.
  if (*lock) return std::move(**lock);
  std::string message = "another update cycle is running for " + path;
  if (std::optional<pid_t> holder = InstanceLock::Holder(*dir, name)) {
    message += " (pid " + std::to_string(*holder) + ")";
  }
  return Fail(std::move(message));
}

}  // namespace kolvo::updater
