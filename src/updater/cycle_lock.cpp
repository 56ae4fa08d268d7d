#include "updater/cycle_lock.h"

#include <unistd.h>

#include <climits>
#include <optional>

#include "base/fs.h"
#include "base/sha256.h"

namespace kolvo::updater {

namespace {

constexpr std::string_view kLockPrefix = "kolvo-node-updater cycle ";

// The binary's absolute, lexically clean path, so that every process names it alike.
std::string AbsolutePath(const std::string& path) {
  if (path.starts_with("/")) return fs::Clean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fs::Clean(path);
  return fs::Join({cwd, path});
}

// The path itself when it fits the lock name (readable in `ss -xl`), its digest otherwise.
std::string LockName(const std::string& path) {
  std::string name = std::string(kLockPrefix) + path;
  if (name.size() <= InstanceLock::kMaxName) return name;
  Result<Sha256> digest = Sha256::New();
  if (digest && digest->Update(path)) {
    if (Result<std::string> hex = digest->HexDigest()) return std::string(kLockPrefix) + *hex;
  }
  return name.substr(0, InstanceLock::kMaxName);
}

}  // namespace

Result<InstanceLock> LockCycle(const std::string& current_binary) {
  const std::string path = AbsolutePath(current_binary);
  const std::string name = LockName(path);
  Result<std::optional<InstanceLock>> lock = InstanceLock::TryAcquire(name);
  if (!lock) return Fail(lock.error());
  if (*lock) return std::move(**lock);
  std::string message = "another update cycle is running for " + path;
  if (std::optional<pid_t> holder = InstanceLock::Holder(name)) {
    message += " (pid " + std::to_string(*holder) + ")";
  }
  return Fail(std::move(message));
}

}  // namespace kolvo::updater
