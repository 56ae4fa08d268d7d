/*
 * Keeps the updater's state files in one directory that is opened once, by descriptor, and refused
 * when it is a link, not a directory, writable by group or others, or owned by someone other than
 * this process's user or root. Open creates the directory and its parents, then hands over to
 * OpenExisting, which does the checks. A StateDir that could not be had carries problem_: on it
 * Read finds nothing, Write fails with the reason, Has is false, and Remove succeeds only when the
 * directory is missing. AdoptOldLayout and OldLayoutFiles look in the work directory for the names
 * from StateFileNames.
 */
#include "updater/state/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/pending_file.h"

namespace kolvo::updater {

namespace {

// Every refusal message starts with this key, so the error names the configuration setting to
// change.
constexpr std::string_view kKey = "paths.state_dir";
// The largest state file of ours is the cycle state or the held releases, each well below this.
constexpr size_t kMaxOldFileSize = 256 * 1024;

// For example: "paths.state_dir /var/lib/u is not a directory".
Error Refused(const std::string& path, std::string_view why) {
  return Error(std::string(kKey) + " " + path + " " + std::string(why));
}

// What is wrong with the directory that `dir` has open, if anything.
Status CheckOpened(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Fail(Refused(path, "is not a directory"));
  // The mode is printed with its permission bits only (masked with 07777), so the file-type bits
  // never appear in the message.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Refused(
        path, "is writable by other users (mode " + fs::ModeText(st.st_mode & 07777) + ")"));
  }
  // Root may keep the service user's state; anyone else only their own or root's.
  const uid_t us = ::geteuid();
  // Root accepts any owner; a process with euid 1000 accepts a directory owned by 1000 or 0 and
  // refuses one owned by 1001.
  if (us != 0 && st.st_uid != us && st.st_uid != 0) {
    return Fail(Refused(path, "is owned by uid " + std::to_string(st.st_uid) +
                                  ", not by root or by this process's user (uid " +
                                  std::to_string(us) + ")"));
  }
  return {};
}

// A directory that root creates for the service user's files (an operator's command before the
// service's first cycle) belongs to whoever owns the directory it is made in, as the files the
// service made there do; otherwise the service could no longer write its own state.
void GiveToParentsOwner(const std::string& path) {
  struct stat parent;
  // Ownership changes only when running as root and the parent belongs to a non-root user; if the
  // parent cannot be stat'ed, the new directory is left as it is.
  if (::geteuid() != 0 || ::stat(fs::Dir(path).c_str(), &parent) != 0 || parent.st_uid == 0) {
    return;
  }
  (void)::lchown(path.c_str(), parent.st_uid, parent.st_gid);
}

}  // namespace

const std::vector<std::string_view>& StateFileNames() {
  // Built once, on the first call, and shared by the old-layout lookups below.
  static const std::vector<std::string_view> names = {
      "install-record.json", "held-releases.jsonl", "state.json",       "busy-cycle.json",
      "staged-release.json", "hook-deferral.json",  "config-check.json"};
  return names;
}

std::optional<std::chrono::system_clock::time_point> FromUnixMillis(int64_t ms) {
  constexpr int64_t kYear10000 = 253'402'300'800'000;  // 10000-01-01T00:00:00Z
  // For example, -1 gives nothing and 0 gives the epoch; the upper bound keeps the milliseconds
  // within the clock's type.
  if (ms < 0 || ms >= kYear10000) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

int64_t UnixMillis(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

StateDir StateDir::ForReading(const std::string& path) {
  // Never fails: a refusal from OpenExisting also becomes an unavailable directory, with the
  // refusal as its reason.
  Result<StateDir> opened = OpenExisting(path);
  if (!opened) return Unavailable(path, std::move(opened.error()));
  return std::move(*opened);
}

StateDir StateDir::Unavailable(std::string path, Error why) {
  // A default StateDir has no open descriptor; only its reason is replaced.
  StateDir dir;
  dir.path_ = std::move(path);
  dir.problem_ = std::move(why);
  return dir;
}

Result<StateDir> StateDir::Open(const std::string& path) {
  if (path.empty()) return Fail(std::string(kKey) + " is required");
  const std::string parent = fs::Dir(path);
  // Parents are made 0755 and the directory itself 0700; EEXIST is accepted because OpenExisting
  // then judges whatever is already there.
  Status made = fs::MkdirAll(parent, 0755);
  if (made) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      GiveToParentsOwner(path);
    } else if (errno != EEXIST) {
      made = Fail(PathError("mkdir", path, errno));
    }
  }
  struct stat st;
  // When creation failed and nothing exists at the path, the result is unavailable with the
  // creation error, not a refusal; if something exists despite the failure, OpenExisting still
  // checks it.
  if (!made && ::lstat(path.c_str(), &st) != 0) return Unavailable(path, made.error());
  return OpenExisting(path);
}

Result<StateDir> StateDir::OpenExisting(const std::string& path) {
  if (path.empty()) return Fail(std::string(kKey) + " is required");
  int fd;
  do {
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-directory fail to open; interrupted opens
    // are retried.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // errno is saved before lstat, which may overwrite it, so the unavailable reason names the
    // open's own error.
    const int err = errno;
    struct stat st;
    // lstat tells a refusal (a link, or something that is not a directory) from simple absence.
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(Refused(path, "is a symbolic link"));
      if (!S_ISDIR(st.st_mode)) return Fail(Refused(path, "is not a directory"));
    }
    // Missing, or a directory above it is missing or is none: nothing to use yet.
    return Unavailable(path, PathError("open", path, err));
  }
  fs::File dir(fd, path);
  struct stat st;
  // The checks run on the opened descriptor, so they judge the directory actually held, not
  // whatever the path names later.
  if (::fstat(fd, &st) != 0) return Unavailable(path, PathError("stat", path, errno));
  if (Status checked = CheckOpened(path, st); !checked) return Fail(checked.error());
  StateDir opened(path, std::move(dir), st.st_uid, st.st_gid);
  // The private constructor leaves problem_ at its default "no state directory"; clearing it is
  // what marks the directory usable.
  opened.problem_.reset();
  return opened;
}

std::string StateDir::PathOf(std::string_view name) const {
  return fs::Join({path_, name});
}

Result<std::optional<std::string>> StateDir::Read(std::string_view name, size_t limit) const {
  // An unavailable directory reads as "no such file", not as an error.
  if (problem_) return std::optional<std::string>();
  return fs::ReadSmallFileAt(dir_.fd(), std::string(name), PathOf(name), limit);
}

Status StateDir::Write(std::string_view name, std::string_view content) const {
  if (problem_) return Fail(*problem_);
  const std::string file_name(name);
  // The temporary file is the name's hidden sibling, mode 0600, created relative to the held
  // descriptor.
  auto pending = fs::PendingFile::CreateIn(dir_.fd(), path_, file_name,
                                           fs::PendingFile::HiddenSibling(file_name), 0600);
  if (!pending) return Fail(pending.error());
  if (Status written = pending->file().WriteAll(content); !written) return written;
  // Root writing into the service user's directory (an operator's rollback) leaves the file to
  // that user, who must read and replace it at the next cycle.
  if (::geteuid() == 0 && owner_uid_ != 0 &&
      ::fchown(pending->file().fd(), owner_uid_, owner_gid_) != 0) {
    return Fail(PathError("chown", pending->path(), errno));
  }
  // Content and owner are set before Commit, so the file already has both when it appears under
  // its name.
  return pending->Commit({});
}

Status StateDir::Remove(std::string_view name) const {
  if (problem_) {
    // Nothing to remove from a directory that does not exist.
    struct stat st;
    // A problem from a refusal or any other cause is still returned.
    if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return {};
    return Fail(*problem_);
  }
  const std::string file_name(name);
  bool removed = false;
  // Each missing name (ENOENT) is skipped; any other failure stops at once.
  for (const std::string& each : {file_name, fs::PendingFile::HiddenSibling(file_name)}) {
    if (::unlinkat(dir_.fd(), each.c_str(), 0) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return Fail(PathError("remove", PathOf(each), errno));
    }
  }
  // The directory is synced only when something was actually unlinked; interrupted syncs are
  // retried.
  if (!removed) return {};
  while (::fsync(dir_.fd()) != 0) {
    if (errno != EINTR) return Fail(PathError("sync", path_, errno));
  }
  return {};
}

bool StateDir::Has(std::string_view name) const {
  if (problem_) return false;
  struct stat st;
  // A link counts as present and is not followed.
  return ::fstatat(dir_.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> StateDir::AdoptOldLayout(const std::string& work_dir) const {
  std::vector<std::string> left;
  bool removed_any = false;
  for (std::string_view name : StateFileNames()) {
    const std::string old_path = fs::Join({work_dir, name});
    // Reads are capped at kMaxOldFileSize; on an error the file is left in place and its message
    // is recorded.
    Result<std::optional<std::string>> old = fs::ReadSmallFile(old_path, kMaxOldFileSize);
    if (!old) {
      left.push_back(old.error().message());
      continue;
    }
    if (!*old) continue;
    // When the file already exists here, the old copy is only deleted.
    if (!Has(name)) {
      if (Status moved = Write(name, **old); !moved) {
        left.push_back(old_path + " not moved: " + moved.error().message());
        continue;
      }
    }
    // The old file is unlinked only after its content is safely here, so a failed write keeps it.
    if (::unlink(old_path.c_str()) != 0 && errno != ENOENT) {
      left.push_back(PathError("remove", old_path, errno).message());
      continue;
    }
    removed_any = true;
  }
  // The work directory is synced once, after all removals, and only if any happened.
  if (removed_any) {
    if (Status synced = fs::SyncDir(work_dir); !synced) left.push_back(synced.error().message());
  }
  return left;
}

std::string StateDirProblem(const std::string& path) {
  Result<StateDir> opened = StateDir::OpenExisting(path);
  if (!opened) return opened.error().message();
  // An unavailable directory that does not exist counts as no problem, since it can still be made.
  if (opened->problem()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return "";
    return opened->problem()->message();
  }
  // AT_EACCESS checks with the effective ids; both write and search permission are needed to
  // create files.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return path + " is not writable: " + ErrnoText(errno);
  }
  // Only a known zero is reported; a failure to measure free space reports nothing.
  if (Result<uint64_t> free = fs::FreeSpace(path); free && *free == 0) {
    return path + ": no space left on the file system";
  }
  return "";
}

std::vector<std::string> OldLayoutFiles(const std::string& work_dir) {
  std::vector<std::string> found;
  for (std::string_view name : StateFileNames()) {
    const std::string path = fs::Join({work_dir, name});
    struct stat st;
    // lstat, so a link left under an old name is listed too.
    if (::lstat(path.c_str(), &st) == 0) found.push_back(path);
  }
  return found;
}

}  // namespace kolvo::updater
