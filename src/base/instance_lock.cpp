#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kolvo {

Status InstanceLock::CheckDirectory(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(PathError("lock directory", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("lock directory " + dir + ": not a directory");
  if (st.st_uid != ::geteuid()) {
    return Fail("lock directory " + dir + ": owned by uid " + std::to_string(st.st_uid) +
                ", not by uid " + std::to_string(::geteuid()));
  }
  if ((st.st_mode & 022) != 0) {
    return Fail("lock directory " + dir + ": writable by group or others");
  }
  return {};
}

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(const std::string& dir,
                                                             const std::string& name,
                                                             std::string_view note) {
  if (auto st = CheckDirectory(dir); !st) return Fail(st.error());
  const std::string path = fs::Join({dir, name});
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  fs::File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail("lock file " + path + ": not a regular file of uid " + std::to_string(::geteuid()));
  }
  // Only its owner may open it: a reader could hold a flock as well as a writer.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Fail(PathError("lock", path, errno));
  }
  // Who holds it, for the error of whoever comes next; a failure here only loses that hint.
  std::string text = std::to_string(::getpid()) + "\n";
  if (!note.empty()) text.append(note).append("\n");
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  return std::optional<InstanceLock>(InstanceLock(std::move(file)));
}

std::optional<pid_t> InstanceLock::Holder(const std::string& dir, const std::string& name) {
  const std::string path = fs::Join({dir, name});
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fs::File file(fd, path);
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || end == buf + n || *end != '\n') return std::nullopt;
  return pid;
}

std::optional<pid_t> InstanceLock::HolderNow(const std::string& dir, const std::string& name) {
  const std::string path = fs::Join({dir, name});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The kernel's table of locks: "1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF", the
  // device numbers in hexadecimal. Reading it takes nothing.
  std::ifstream locks("/proc/locks");
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string slot, type, mode, access, where;
    long long pid = 0;
    if (!(fields >> slot >> type)) continue;
    if (type == "->") fields >> type;  // a waiter, listed under the lock it waits for
    if (!(fields >> mode >> access >> pid >> where)) continue;
    if (type == "FLOCK" && where == device && pid > 0) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

}  // namespace kolvo
