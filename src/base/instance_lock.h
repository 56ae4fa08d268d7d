#pragma once
// A lock that one process at a time holds for a name, released by the kernel when the holder
// ends, however it ends: flock() on a file of mode 0600 in a directory that only the caller's
// user can write. Nobody else can create, open or lock that file, so no other user can take the
// lock first or hold it against us. The holder writes its pid into the file, so whoever finds the
// lock taken can say who holds it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace kolvo {

class InstanceLock {
 public:
  // Takes the lock `dir`/`name`; `note` (one line, e.g. what the lock guards) is written after the
  // pid for people who look. Nothing when another process holds it. An error when `dir` is not a
  // directory of the caller's own that nobody else can write, or the file cannot be opened.
  static Result<std::optional<InstanceLock>> TryAcquire(const std::string& dir,
                                                        const std::string& name,
                                                        std::string_view note = {});
  // The pid that the holder of `dir`/`name` wrote, when it can be learnt.
  static std::optional<pid_t> Holder(const std::string& dir, const std::string& name);
  // The pid of the process that holds `dir`/`name` locked right now, from the kernel's table of
  // locks, without taking or touching the lock; nothing when nobody holds it.
  static std::optional<pid_t> HolderNow(const std::string& dir, const std::string& name);

  // Checks that `dir` is a directory (not a link to one) owned by the caller's user and writable
  // by nobody else. "lock directory DIR: ..." otherwise.
  static Status CheckDirectory(const std::string& dir);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(fs::File file) : file_(std::move(file)) {}

  fs::File file_;
};

}  // namespace kolvo
