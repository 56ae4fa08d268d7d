#include "base/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kolvo {

namespace {

// The abstract address for `name`: a leading NUL byte, then the name, without a terminator.
std::optional<std::pair<sockaddr_un, socklen_t>> AbstractAddress(std::string_view name) {
  if (name.empty() || name.size() > InstanceLock::kMaxName) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return std::pair{addr, len};
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(std::string_view name) {
  auto addr = AbstractAddress(name);
  if (!addr) return Fail("lock name " + std::string(name) + ": invalid length");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + ErrnoText(errno));
  fs::File socket(fd, "lock socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    if (errno == EADDRINUSE) return std::optional<InstanceLock>();
    return Fail("bind lock socket: " + ErrnoText(errno));
  }
  // Listening lets others ask who holds the lock; nobody is ever accepted.
  if (::listen(fd, SOMAXCONN) != 0) return Fail("listen lock socket: " + ErrnoText(errno));
  return std::optional<InstanceLock>(InstanceLock(std::move(socket)));
}

std::optional<pid_t> InstanceLock::Holder(std::string_view name) {
  auto addr = AbstractAddress(name);
  if (!addr) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  fs::File socket(fd, "lock probe");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    return std::nullopt;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    return std::nullopt;
  }
  return cred.pid;
}

}  // namespace kolvo
