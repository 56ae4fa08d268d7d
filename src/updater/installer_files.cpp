// BackupCurrent, Install and Restore. No file is written in place: new content goes to a sibling
// in the same directory, is flushed to disk, and a rename moves it onto its name, so the installed
// binary and every backup are always complete files; a full disk or a kill can leave at most a
// sibling whose name says it is unfinished. The directory is synced after each rename so that the
// swap itself survives a crash.

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/text.h"
#include "updater/installer.h"

namespace kolvo::updater {

namespace {

// Copies `source` into a new file `destination`, flushed to disk, with exactly `perm` (the nine
// permission bits; set-user-ID, set-group-ID and sticky are never carried). On failure the
// destination is removed: after a failed copy it is partial by definition.
Status CopyFile(const std::string& source, const std::string& destination, mode_t perm) {
  perm &= 0777;
  auto in = fs::OpenRead(source);
  if (!in) return Fail(in.error());
  // `in` closes on every way out; an error of that close changes nothing we wrote.
  auto out = fs::CreateFresh(destination, perm);
  if (!out) return Fail(out.error());

  Status copied = fs::CopyContents(*in, *out);
  Status finished;
  if (copied) {
    // The mode is set before the flush so that it reaches the disk together with the data.
    finished = out->Chmod(perm);
    if (finished) finished = out->Sync();
  }
  Status closed = out->Close();
  Status result = !copied ? copied : !finished ? finished : closed;
  if (!result) (void)fs::Remove(destination);
  return result;
}

constexpr std::string_view kBackupPrefix = "kolvo-node-";

// A name BackupCurrent gives: kolvo-node-YYYYMMDDThhmmssZ-VERSION, VERSION in [A-Za-z0-9._-].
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

// Removes the backups in `dir` beyond the newest `keep`, judged by the time stamps in their names.
// Only regular files with backup names count, and `just_made` always stays (even when a clock that
// ran ahead once gave others later stamps). Housekeeping: a failure here leaves files behind and
// does not undo the backup that was made.
void PruneBackups(const std::string& dir, int64_t keep, const std::string& just_made) {
  if (keep <= 0) return;
  auto names = fs::ReadDirNames(dir);
  if (!names) return;
  std::vector<std::string> backups;
  for (std::string& name : *names) {
    struct stat st;
    if (IsBackupName(name) && ::lstat(fs::Join({dir, name}).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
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

// Moves a finished sibling onto `target` and makes the rename durable.
Status ReplaceFile(const std::string& sibling, const std::string& target) {
  if (auto st = fs::Rename(sibling, target); !st) return st;
  return fs::SyncDir(fs::Dir(target));
}

}  // namespace

Result<std::string> Installer::BackupCurrent(const UpdateAction& action) {
  if (auto st = fs::MkdirAll(config_.paths.backup_dir, 0755); !st) return Fail(st.error());
  auto current = fs::Stat(config_.paths.current_binary);
  if (!current) return Fail(current.error());
  const std::string name = std::string(kBackupPrefix) + CompactUTCStamp() + "-" +
                           SafeFilePart(FirstNonBlank({action.version, "unknown"}));
  const std::string backup_path = fs::Join({config_.paths.backup_dir, name});
  // A hidden name that says it is unfinished and matches no backup's.
  const std::string tmp_path = fs::Join({config_.paths.backup_dir, "." + name + ".tmp"});
  if (auto st = CopyFile(config_.paths.current_binary, tmp_path, current->st_mode); !st) {
    return Fail(st.error());
  }
  if (auto st = fs::Rename(tmp_path, backup_path); !st) {
    (void)fs::Remove(tmp_path);
    return Fail(st.error());
  }
  if (auto st = fs::SyncDir(fs::Dir(backup_path)); !st) return Fail(st.error());
  PruneBackups(config_.paths.backup_dir, config_.paths.keep_backups, name);
  return backup_path;
}

Status Installer::Install(const std::string& staging_path) {
  if (IsBlank(staging_path)) return Fail("staging path is empty");
  const std::string& target = config_.paths.current_binary;
  if (auto st = fs::MkdirAll(fs::Dir(target), 0755); !st) return st;
  const std::string sibling = target + ".new";
  if (auto st = CopyFile(staging_path, sibling, 0755); !st) return st;
  return ReplaceFile(sibling, target);
}

Status Installer::Restore(const std::string& backup_path) {
  if (IsBlank(backup_path)) return Fail("backup path is empty");
  auto backup = fs::Stat(backup_path);
  if (!backup) return Fail(backup.error());
  const std::string& target = config_.paths.current_binary;
  const std::string sibling = target + ".rollback";
  if (auto st = CopyFile(backup_path, sibling, backup->st_mode); !st) return st;
  return ReplaceFile(sibling, target);
}

}  // namespace kolvo::updater
