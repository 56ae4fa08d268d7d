#pragma once
// A lock that one process at a time holds for a name, released by the kernel when the holder
// ends, however it ends: a listening Unix socket bound to a name in the abstract namespace. It
// creates no file anywhere, and whoever finds it taken can learn the holder's pid by connecting
// (the kernel reports the listener's credentials).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace kolvo {

class InstanceLock {
 public:
  // The longest name the abstract namespace takes.
  static constexpr size_t kMaxName = 107;

  // Takes the lock named `name` (at most kMaxName bytes). Nothing when another process holds it;
  // an error when the socket cannot be made at all.
  static Result<std::optional<InstanceLock>> TryAcquire(std::string_view name);
  // The pid of the process that holds the lock named `name`, when it can be learnt.
  static std::optional<pid_t> Holder(std::string_view name);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(fs::File socket) : socket_(std::move(socket)) {}

  fs::File socket_;
};

}  // namespace kolvo
