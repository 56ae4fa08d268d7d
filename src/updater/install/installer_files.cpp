// BackupCurrent, Install and Restore. No file is written in place: new content goes to a sibling
// in the same directory, is flushed to disk, and a rename moves it onto its name, so the installed
// binary and every backup are always complete files; a full disk or a kill can leave at most a
// sibling whose name says it is unfinished. The directory is synced after each rename so that the
// swap itself survives a crash.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/pending_file.h"
#include "base/text.h"
#include "updater/install/installer.h"

namespace kolvo::updater {

namespace {

// What a copy carries besides the bytes.
struct CopyAttributes {
  mode_t perm = 0;  // the nine permission bits; set-user-ID, set-group-ID and sticky never
  // The owner and group to give the copy; nothing keeps the creator's.
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Whether the source's file capability (security.capability) goes along.
  bool capability = false;
};

constexpr const char* kCapabilityAttribute = "security.capability";

// Gives `out` the owner and group `owner`. Without privilege a process can give its files only
// its own user (and its groups), which is all an unprivileged updater has ever installed; that
// refusal keeps the creator's owner, as before. Root must succeed.
Status SetOwner(fs::File& out, std::pair<uid_t, gid_t> owner) {
  struct stat st;
  if (::fstat(out.fd(), &st) == 0 && st.st_uid == owner.first && st.st_gid == owner.second) {
    return {};
  }
  if (::fchown(out.fd(), owner.first, owner.second) == 0) return {};
  const int err = errno;
  if (err == EPERM && ::geteuid() != 0) return {};
  return Fail(PathError("chown", out.path(), err));
}

// Copies the file capability of `in` onto `out`, if it has one.
Status CopyCapability(const fs::File& in, fs::File& out) {
  std::vector<char> value(64);
  ssize_t n = ::fgetxattr(in.fd(), kCapabilityAttribute, value.data(), value.size());
  if (n < 0 && errno == ERANGE) {
    n = ::fgetxattr(in.fd(), kCapabilityAttribute, nullptr, 0);
    if (n > 0) {
      value.resize(static_cast<size_t>(n));
      n = ::fgetxattr(in.fd(), kCapabilityAttribute, value.data(), value.size());
    }
  }
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return {};
    return Fail(PathError("getxattr", in.path(), errno));
  }
  if (::fsetxattr(out.fd(), kCapabilityAttribute, value.data(), static_cast<size_t>(n), 0) != 0) {
    return Fail(PathError("setxattr", out.path(), errno));
  }
  return {};
}

// Copies `in` (from its start) into a new sibling of `target` with the attributes `attrs`,
// flushed to disk, and renames it onto `target`. On a failure before the rename the sibling is
// removed: after a failed copy it is partial by definition.
Status CopyOnto(fs::File& in, const std::string& target, const std::string& sibling,
                const CopyAttributes& attrs, fs::CopyCache cache,
                bool keep_sibling_if_rename_fails) {
  const mode_t perm = attrs.perm & 0777;
  if (auto st = in.Rewind(); !st) return st;
  auto out = fs::PendingFile::Create(target, sibling, perm);
  if (!out) return Fail(out.error());
  fs::File& file = out->file();

  if (Status copied = fs::CopyContents(in, file, cache); !copied) return copied;
  // The mode while the file is still ours: once it belongs to another user, changing it takes
  // CAP_FOWNER, which the unit does not grant. Then the owner, which clears set-ID bits (never
  // among `perm`) and the file capability but leaves the permission bits alone; so the
  // capability comes last. All before the flush, so that they reach the disk with the data.
  Status finished = file.Chmod(perm);
  if (finished && attrs.owner) finished = SetOwner(file, *attrs.owner);
  if (finished && attrs.capability) finished = CopyCapability(in, file);
  if (finished) finished = file.Sync();
  if (!finished) return finished;
  if (cache.drop_destination) file.DropCachedPages();
  return out->Commit({.sync_data = false,
                      .sync_dir = true,
                      .keep_open = false,
                      .keep_sibling_if_rename_fails = keep_sibling_if_rename_fails});
}

// The same for a source named by path; the source is closed on every way out, and an error of
// that close changes nothing we wrote.
Status CopyOnto(const std::string& source, const std::string& target, const std::string& sibling,
                const CopyAttributes& attrs, fs::CopyCache cache,
                bool keep_sibling_if_rename_fails) {
  auto in = fs::OpenRead(source);
  if (!in) return Fail(in.error());
  return CopyOnto(*in, target, sibling, attrs, cache, keep_sibling_if_rename_fails);
}

// Exactly what `st` describes: owner, group, permission bits and the capability.
CopyAttributes ExactCopyOf(const struct stat& st) {
  return CopyAttributes{st.st_mode, std::pair{st.st_uid, st.st_gid}, true};
}

constexpr std::string_view kBackupPrefix = "kolvo-node-";

}  // namespace

bool IsBackupName(std::string_view name) {
  constexpr size_t kStampSize = 16;  // 20250102T030405Z
  if (!name.starts_with(kBackupPrefix)) return false;
  name.remove_prefix(kBackupPrefix.size());
  if (name.size() < kStampSize + 2 || name[8] != 'T' || name[15] != 'Z' || name[16] != '-') {
    return false;
  }
  for (size_t i = 0; i < kStampSize - 1; ++i) {
    if (i != 8 && !ascii::IsDigit(name[i])) return false;
  }
  for (char c : name.substr(kStampSize + 1)) {
    if (!ascii::IsLetter(c) && !ascii::IsDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace {

// The backup's name when `path` names one directly inside `dir`, as written: its parent, with
// doubled separators and "." left out, must be `dir`. A ".." anywhere is refused rather than
// cleaned away: the kernel resolves a link before the ".." that follows it, so the cleaned text
// need not be what an open reaches.
std::optional<std::string> BackupNameIn(const std::string& path, const std::string& dir) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  const std::string clean = fs::Clean(path);
  std::string name = clean.substr(clean.find_last_of('/') + 1);
  if (fs::Dir(clean) != dir || !IsBackupName(name)) return std::nullopt;
  return name;
}

// Opens the directory a backup is opened relative to; nothing when it does not exist. The
// configured directory may be a link the operator made (backups kept on another disk): what is
// never followed is a link inside it, or a path that only leads there.
Result<std::optional<fs::File>> OpenBackupDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<fs::File>();
    return Fail(PathError("open", dir, err));
  }
  return std::optional<fs::File>(fs::File(fd, dir));
}

// Removes the backups in `dir` beyond the newest `keep`, judged by the time stamps in their names.
// Only regular files with backup names count, and only those stamped no later than `now`: a
// backup named for a time still to come (a clock that once ran ahead) is neither counted nor
// removed, so it cannot push the real backups out one after another. `just_made` always stays.
// Housekeeping: a failure here leaves files behind and does not undo the backup that was made.
void PruneBackups(const std::string& dir, int64_t keep, const std::string& just_made,
                  const std::string& now) {
  if (keep <= 0) return;
  auto names = fs::ReadDirNames(dir);
  if (!names) return;
  std::vector<std::string> backups;
  for (std::string& name : *names) {
    struct stat st;
    if (IsBackupName(name) &&
        std::string_view(name).substr(kBackupPrefix.size(), now.size()) <= now &&
        ::lstat(fs::Join({dir, name}).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      backups.push_back(std::move(name));
    }
  }
  // Newest first: the stamp follows the fixed prefix, so comparing from there orders by time,
  // and by version within one second.
  std::sort(backups.begin(), backups.end(), [](const std::string& a, const std::string& b) {
    return a.compare(kBackupPrefix.size(), std::string::npos, b, kBackupPrefix.size(),
                     std::string::npos) > 0;
  });
  for (size_t i = 0; i < backups.size(); ++i) {
    if (static_cast<uint64_t>(i) >= static_cast<uint64_t>(keep) && backups[i] != just_made) {
      (void)fs::Remove(fs::Join({dir, backups[i]}));
    }
  }
}

}  // namespace

std::vector<std::string> LeftoverSiblings(const Config& config) {
  std::vector<std::string> found;
  const auto regular = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (auto names = fs::ReadDirNames(config.paths.backup_dir)) {
    for (const std::string& name : *names) {
      const std::string path = fs::Join({config.paths.backup_dir, name});
      if (name.starts_with("." + std::string(kBackupPrefix)) && name.ends_with(".tmp") &&
          regular(path)) {
        found.push_back(path);
      }
    }
  }
  for (const char* suffix : {".new", ".rollback"}) {
    const std::string path = config.paths.current_binary + suffix;
    if (regular(path)) found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> RemoveLeftoverSiblings(const Config& config) {
  std::vector<std::string> failed;
  for (const std::string& path : LeftoverSiblings(config)) {
    if (Status removed = fs::Remove(path); !removed) failed.push_back(removed.error().message());
  }
  return failed;
}

Result<std::string> Installer::BackupCurrent(const UpdateAction& action) {
  if (auto st = fs::MkdirAll(config_.paths.backup_dir, 0755); !st) return Fail(st.error());
  // No update goes ahead with a backup that could not be put back.
  if (Result<std::optional<fs::File>> dir = OpenBackupDir(fs::Clean(config_.paths.backup_dir));
      !dir) {
    return Fail(std::move(dir.error()));
  }
  auto current = fs::Stat(config_.paths.current_binary);
  if (!current) return Fail(current.error());
  const std::string stamp = CompactUTCStamp();
  const std::string name = std::string(kBackupPrefix) + stamp + "-" +
                           SafeFilePart(FirstNonBlank({action.version, "unknown"}));
  const std::string backup_path = fs::Join({config_.paths.backup_dir, name});
  // Its sibling has a hidden name that says it is unfinished and matches no backup's. Only a
  // rollback reads a backup: its pages leave the cache as soon as they are on disk.
  if (auto st = CopyOnto(config_.paths.current_binary, backup_path,
                         fs::PendingFile::HiddenSibling(backup_path), ExactCopyOf(*current),
                         {.drop_source = false, .drop_destination = true}, false);
      !st) {
    return Fail(st.error());
  }
  PruneBackups(config_.paths.backup_dir, config_.paths.keep_backups, name, stamp);
  return backup_path;
}

Status Installer::Install(updater::Download& release) {
  if (IsBlank(release.staging_path)) return Fail("staging path is empty");
  if (!release.file.is_open()) return Install(release.staging_path);
  const std::string& target = config_.paths.current_binary;
  if (auto st = fs::MkdirAll(fs::Dir(target), 0755); !st) return st;
  // A new release carries no capability of the old one: privileges are granted by the operator
  // (the unit's AmbientCapabilities=), never inherited by whatever the panel sends next.
  CopyAttributes attrs{0755, std::nullopt, false};
  if (auto replaced = fs::Stat(target)) attrs.owner = std::pair{replaced->st_uid, replaced->st_gid};
  // Nothing reads the staging file after this copy: its pages leave the cache as the copy goes,
  // and the new binary's (kept for the service that starts from it) reuse that memory.
  return CopyOnto(release.file, target, target + ".new", attrs,
                  {.drop_source = true, .drop_destination = false}, true);
}

Status Installer::Install(const std::string& staging_path) {
  if (IsBlank(staging_path)) return Fail("staging path is empty");
  auto file = fs::OpenRead(staging_path);
  if (!file) return Fail(file.error());
  updater::Download release{staging_path, "", std::move(*file)};
  return Install(release);
}

Result<std::optional<fs::File>> Installer::OpenBackup(const std::string& path) const {
  const std::string dir = fs::Clean(config_.paths.backup_dir);
  const std::string refused = path + " is not a backup in " + dir;
  const std::optional<std::string> name = BackupNameIn(path, dir);
  if (!name) return Fail(refused);
  Result<std::optional<fs::File>> opened_dir = OpenBackupDir(dir);
  if (!opened_dir) return Fail(std::move(opened_dir.error()));
  if (!*opened_dir) return std::optional<fs::File>();
  const fs::File& dir_file = **opened_dir;
  const std::string named = fs::Join({dir, *name});
  // Looked at before it is opened, so that a FIFO is never opened; the open then takes no link
  // and does not wait, and what it opened is looked at again.
  struct stat st;
  if (::fstatat(dir_file.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<fs::File>();
    return Fail(PathError("stat", named, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(refused + ": not a regular file");
  const int fd = ::openat(dir_file.fd(), name->c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(refused + ": not a regular file");
    return Fail(PathError("open", named, errno));
  }
  fs::File file(fd, named);
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", named, errno));
  if (!S_ISREG(st.st_mode)) return Fail(refused + ": not a regular file");
  return std::optional<fs::File>(std::move(file));
}

Status Installer::CheckBackupPath(const std::string& path) const {
  // A backup that is gone passes: the restore says so in its own words.
  Result<std::optional<fs::File>> opened = OpenBackup(path);
  if (!opened) return Fail(std::move(opened.error()));
  return {};
}

Status Installer::Restore(const std::string& backup_path) {
  if (IsBlank(backup_path)) return Fail("backup path is empty");
  Result<std::optional<fs::File>> opened = OpenBackup(backup_path);
  if (!opened) return Fail(std::move(opened.error()));
  if (!*opened) return Fail(PathError("stat", backup_path, ENOENT));
  fs::File& backup = **opened;
  struct stat st;
  if (::fstat(backup.fd(), &st) != 0) return Fail(PathError("stat", backup.path(), errno));
  const std::string& target = config_.paths.current_binary;
  return CopyOnto(backup, target, target + ".rollback", ExactCopyOf(st), {}, true);
}

}  // namespace kolvo::updater
