// BackupCurrent, Install and Restore. The installed binary is never written in place: new content
// goes to a sibling in the same directory, is flushed to disk, and a rename moves it onto the
// target, so the installed path always names a complete file. The directory is synced after each
// rename so that the swap itself survives a crash.

#include <sys/stat.h>

#include "base/fs.h"
#include "base/text.h"
#include "updater/installer.h"

namespace kolvo::updater {

namespace {

// Copies `source` to `destination` and leaves it with exactly `perm` (the nine permission bits;
// set-user-ID, set-group-ID and sticky are never carried). The destination is left in place on
// failure, complete or partial.
Status copyFile(const std::string& source, const std::string& destination, mode_t perm) {
  perm &= 0777;
  auto in = fs::OpenRead(source);
  if (!in) return Fail(in.error());
  // `in` closes on every way out; an error of that close changes nothing we wrote.
  auto out = fs::OpenWrite(destination, perm);
  if (!out) return Fail(out.error());

  Status copied = fs::CopyContents(*in, *out);
  Status finished;
  if (copied) {
    // The mode is set before the flush so that it reaches the disk together with the data.
    finished = out->Chmod(perm);
    if (finished) finished = out->Sync();
  }
  Status closed = out->Close();
  if (!copied) return copied;
  if (!finished) return finished;
  return closed;
}

// Moves a finished sibling onto `target` and makes the rename durable.
Status replace(const std::string& sibling, const std::string& target) {
  if (auto st = fs::Rename(sibling, target); !st) return st;
  return fs::SyncDir(fs::Dir(target));
}

}  // namespace

Result<std::string> Installer::BackupCurrent(const UpdateAction& action) {
  if (auto st = fs::MkdirAll(cfg.Paths.BackupDir, 0755); !st) return Fail(st.error());
  auto current = fs::Stat(cfg.Paths.CurrentBinary);
  if (!current) return Fail(current.error());
  const std::string name = "kolvo-node-" + CompactUTCStamp() + "-" +
                           safeFilePart(firstNonEmpty({action.Version, "unknown"}));
  const std::string backupPath = fs::Join({cfg.Paths.BackupDir, name});
  if (auto st = copyFile(cfg.Paths.CurrentBinary, backupPath, current->st_mode); !st) {
    return Fail(st.error());
  }
  if (auto st = fs::SyncDir(fs::Dir(backupPath)); !st) return Fail(st.error());
  return backupPath;
}

Status Installer::Install(const std::string& stagingPath) {
  if (IsBlank(stagingPath)) return Fail("staging path is empty");
  const std::string& target = cfg.Paths.CurrentBinary;
  if (auto st = fs::MkdirAll(fs::Dir(target), 0755); !st) return st;
  const std::string sibling = target + ".new";
  if (auto st = copyFile(stagingPath, sibling, 0755); !st) return st;
  return replace(sibling, target);
}

Status Installer::Restore(const std::string& backupPath) {
  if (IsBlank(backupPath)) return Fail("backup path is empty");
  auto backup = fs::Stat(backupPath);
  if (!backup) return Fail(backup.error());
  const std::string& target = cfg.Paths.CurrentBinary;
  const std::string sibling = target + ".rollback";
  if (auto st = copyFile(backupPath, sibling, backup->st_mode); !st) return st;
  return replace(sibling, target);
}

}  // namespace kolvo::updater
