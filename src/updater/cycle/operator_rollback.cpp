// `rollback`: the operator puts a backup back over the installed binary, under the cycle lock and
// through the install record like any other replacement, and holds the release it leaves so
// that `run` does not install it again at the next poll.

#include <unistd.h>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/text.h"
#include "buildinfo/info.h"
#include "updater/cycle/runner.h"
#include "updater/operator/host_status.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/cycle_state.h"
#include "updater/state/held_releases.h"
#include "updater/state/install_record.h"
#include "updater/state/known_releases.h"

namespace kolvo::updater {

namespace {

// A backup named on the command line: a bare name lives in the backup directory; a relative path
// is taken from the current directory. Joined as text and not cleaned: a ".." in it is for
// CheckBackupPath to refuse, not to be resolved here.
std::string NamedBackup(const std::string& to, const std::string& backup_dir) {
  if (to.find('/') == std::string::npos) return backup_dir + "/" + to;
  if (to.starts_with('/')) return to;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + to : to;
}

}  // namespace

Result<std::string> Runner::RollBackByOperator(const Context& ctx, const std::string& to) {
  const auto started = std::chrono::system_clock::now();
  if (Status opened = OpenState(); !opened) return Fail(opened.error());
  Result<InstanceLock> lock = LockCycle(config_.paths.current_binary);
  if (!lock) return Fail(lock.error());
  Result<InstanceLock> state_dir_lock = LockStateDirectory(state_.path());
  if (!state_dir_lock) return Fail(state_dir_lock.error());
  AdoptOldLayout();
  const std::string& binary = config_.paths.current_binary;

  // An install a killed cycle left is the next cycle's to finish, not something to go back over.
  Result<std::optional<InstallRecord>> unfinished = ReadInstallRecord(state_);
  if (!unfinished) return Fail(unfinished.error());
  if (*unfinished) {
    return Fail("an update to " + (*unfinished)->target_version + " is unfinished (" +
                state_.PathOf(kInstallRecordName) +
                "): run `kolvo-node-updater once` to finish it first");
  }

  Result<std::string> leaving_sha = installed_digest_.Of(binary);
  if (!leaving_sha) return Fail(leaving_sha.error());
  std::string backup;
  if (!to.empty()) {
    backup = NamedBackup(to, config_.paths.backup_dir);
    if (Status checked = installer_.CheckBackupPath(backup); !checked) return Fail(checked.error());
    backup = fs::Clean(backup);  // without "..": only doubled separators and "." go
    if (Result<struct stat> st = fs::Stat(backup); !st) return Fail(st.error());
    InstalledDigest digest;
    Result<std::string> sha = digest.Of(backup);
    if (!sha) return Fail(sha.error());
    if (*sha == *leaving_sha) {
      return Fail(backup + " holds what is installed already (sha256 " + *leaving_sha +
                  "): nothing to go back to");
    }
  } else {
    // The newest backup that is not what runs now: a failed update's backup of the installed
    // release is no way back.
    for (const BackupStatus& b : ListBackups(config_.paths.backup_dir)) {
      const std::string path = fs::Join({config_.paths.backup_dir, b.file});
      InstalledDigest digest;
      Result<std::string> sha = digest.Of(path);
      if (!sha) return Fail(sha.error());
      if (*sha == *leaving_sha) continue;
      backup = path;
      break;
    }
    if (backup.empty()) {
      return Fail("no backup in " + config_.paths.backup_dir +
                  " to go back to: none, or each holds what is installed already (sha256 " +
                  *leaving_sha + ")");
    }
  }
  InstalledDigest backup_digest;
  Result<std::string> backup_sha = backup_digest.Of(backup);
  if (!backup_sha) return Fail(backup_sha.error());

  // The release being left is the installed file: its digest, and the version on record for that
  // digest (every release this updater installed or restored). A backup's name says which version
  // replaced it, not which one it holds, so it never names what is left. Unknown: held by its
  // digest alone.
  const std::vector<KnownRelease> known = ReadKnownReleases(state_);
  std::string leaving = KnownVersion(known, *leaving_sha);
  if (CycleState state = ReadCycleState(state_).value_or(CycleState{});
      leaving.empty() && !state.installed_version.empty() &&
      ascii::EqualFold(state.installed_sha256, *leaving_sha)) {
    leaving = state.installed_version;
  }
  const std::string restored_version = KnownVersion(known, *backup_sha);

  // Held first, so that a kill from here on cannot let the next poll install it again.
  const auto now = std::chrono::system_clock::now();
  if (Status held = HoldByOperator(state_, HeldRelease{leaving, *leaving_sha, now, true}); !held) {
    return Fail(held.error());
  }
  // A kill from here on is finished by the next cycle: the backup goes (back) in and the service
  // is restarted.
  const InstallRecord record{kPhaseRollingBack, ResolvedBinaryPath(binary), leaving, *leaving_sha,
                             backup};
  if (Status written = WriteInstallRecord(state_, record); !written) return Fail(written.error());
  if (Status restored = installer_.Restore(backup); !restored) {
    (void)ClearInstallRecord(state_);
    return Fail("rollback failed: " + restored.error().message());
  }

  UpdateAction action;
  action.rollback_on_failure = true;
  Status healthy = installer_.Restart(ctx, action);
  if (healthy) healthy = installer_.WaitHealthy(ctx, action);
  (void)ClearInstallRecord(state_);

  // Without the node secret (the unit's environment not loaded in this shell) the panel cannot
  // be told; the rollback is local work and goes on.
  const bool can_report = !IsBlank(config_.node.node_secret);
  if (can_report) {
    const auto [report_ctx, end_report] =
        Context::WithTimeout(Context::Background(), settings_.panel_timeout);
    const CancelOnExit end_report_on_exit(end_report);
    StatusReport rolled;
    rolled.status = "rolled_back";
    rolled.version = buildinfo::Current().version;
    rolled.target_version = leaving;
    rolled.error = "rolled back by the operator";
    (void)client_.ReportStatus(report_ctx, rolled);
  }
  installed_now_ = InstalledRelease{restored_version, *backup_sha};
  RecordCycle(started, "rolled_back", "operator_rollback",
              healthy ? "" : healthy.error().message());
  WriteMetrics();
  if (!healthy) return Fail(backup + " is back in place, but " + healthy.error().message());
  const std::string untold =
      can_report ? ""
                 : "the panel was not told: node.node_secret is not set (the unit reads it from "
                   "its environment file)\n";
  if (leaving.empty()) {
    return "rolled back to " + backup + "; the release left (sha256 " + *leaving_sha +
           ", its version unknown here) is held by its digest until `kolvo-node-updater unhold " +
           *leaving_sha + "`\n" + untold;
  }
  return "rolled back to " + backup + "; " + leaving + " (sha256 " + *leaving_sha +
         ") is held until `kolvo-node-updater unhold " + leaving + "`\n" + untold;
}

}  // namespace kolvo::updater
