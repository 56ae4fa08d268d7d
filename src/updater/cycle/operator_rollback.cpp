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

// `to` as a backup of ours, cleaned, that holds something else than the installed `leaving_sha`.
Result<std::string> NamedOtherBackup(const Installer& installer, const std::string& to,
                                     const std::string& backup_dir,
                                     const std::string& leaving_sha) {
  std::string backup = NamedBackup(to, backup_dir);
  if (Status checked = installer.CheckBackupPath(backup); !checked) return Fail(checked.error());
  backup = fs::Clean(backup);  // without "..": only doubled separators and "." go
  if (Result<struct stat> st = fs::Stat(backup); !st) return Fail(st.error());
  InstalledDigest digest;
  Result<std::string> sha = digest.Of(backup);
  if (!sha) return Fail(sha.error());
  if (*sha == leaving_sha) {
    return Fail(backup + " holds what is installed already (sha256 " + leaving_sha +
                "): nothing to go back to");
  }
  return backup;
}

// The newest backup that is not what runs now: a failed update's backup of the installed release
// is no way back.
Result<std::string> NewestOtherBackup(const std::string& backup_dir,
                                      const std::string& leaving_sha) {
  for (const BackupStatus& b : ListBackups(backup_dir)) {
    const std::string path = fs::Join({backup_dir, b.file});
    InstalledDigest digest;
    Result<std::string> sha = digest.Of(path);
    if (!sha) return Fail(sha.error());
    if (*sha == leaving_sha) continue;
    return path;
  }
  return Fail("no backup in " + backup_dir +
              " to go back to: none, or each holds what is installed already (sha256 " +
              leaving_sha + ")");
}

// What the operator is told after a rollback whose release came back healthy.
std::string RolledBackText(const std::string& backup, const std::string& restored,
                           const std::string& leaving, const std::string& leaving_sha,
                           bool panel_told) {
  const std::string untold =
      panel_told ? ""
                 : "the panel was not told: node.node_secret is not set (the unit reads it from "
                   "its environment file)\n";
  const std::string to = backup + (restored.empty() ? "" : " (" + restored + ")");
  if (leaving.empty()) {
    return "rolled back to " + to + "; the release left (sha256 " + leaving_sha +
           ", its version unknown here) is held by its digest until `kolvo-node-updater unhold " +
           leaving_sha + "`\n" + untold;
  }
  return "rolled back to " + to + "; " + leaving + " (sha256 " + leaving_sha +
         ") is held until `kolvo-node-updater unhold " + leaving + "`\n" + untold;
}

}  // namespace

struct Runner::OperatorRollback {
  std::string backup;  // the path that goes back in
  std::string backup_sha;
  std::string restored_version;  // on record for backup_sha; empty when unknown
  std::string leaving;           // the version left, on record for leaving_sha; empty when unknown
  std::string leaving_sha;       // the installed binary's
};

Result<std::string> Runner::RollBackByOperator(const Context& ctx, const std::string& to) {
  const auto started = std::chrono::system_clock::now();
  if (Status opened = OpenState(); !opened) return Fail(opened.error());
  Result<InstanceLock> lock = LockCycle(config_.paths.current_binary);
  if (!lock) return Fail(lock.error());
  Result<InstanceLock> state_dir_lock = LockStateDirectory(state_.path());
  if (!state_dir_lock) return Fail(state_dir_lock.error());
  SettleUnderLocks();
  Result<OperatorRollback> planned = PlanOperatorRollback(to);
  if (!planned) return Fail(planned.error());
  const OperatorRollback& plan = *planned;

  // Held first, so that a kill from here on cannot let the next poll install it again.
  const auto now = std::chrono::system_clock::now();
  if (Status held = HoldByOperator(state_, HeldRelease{plan.leaving, plan.leaving_sha, now, true});
      !held) {
    return Fail(held.error());
  }
  // A kill from here on is finished by the next cycle: the backup goes (back) in and the service
  // is restarted.
  const InstallRecord record{kPhaseRollingBack, ResolvedBinaryPath(config_.paths.current_binary),
                             plan.leaving, plan.leaving_sha, plan.backup};
  UpdateAction action;
  action.rollback_on_failure = true;
  Status healthy;
  if (Status restored = RestoreBackup(record, RecordWrite::kRequired,
                                      [&] {
                                        healthy = installer_.Restart(ctx, action);
                                        if (healthy) healthy = installer_.WaitHealthy(ctx, action);
                                      });
      !restored) {
    return Fail(restored.error());
  }

  // Without the node secret (the unit's environment not loaded in this shell) the panel cannot
  // be told; the rollback is local work and goes on.
  const bool can_report = !IsBlank(config_.node.node_secret);
  if (can_report) {
    StatusReport rolled;
    rolled.status = "rolled_back";
    rolled.version = buildinfo::Current().version;
    rolled.target_version = plan.leaving;
    rolled.error = "rolled back by the operator";
    ReportOnItsOwn(rolled);
  }
  installed_now_ = InstalledRelease{plan.restored_version, plan.backup_sha};
  RecordCycle(started, "rolled_back", "operator_rollback",
              healthy ? "" : healthy.error().message());
  WriteMetrics();
  if (!healthy) return Fail(plan.backup + " is back in place, but " + healthy.error().message());
  return RolledBackText(plan.backup, plan.restored_version, plan.leaving, plan.leaving_sha,
                        can_report);
}

Result<Runner::OperatorRollback> Runner::PlanOperatorRollback(const std::string& to) {
  // An install a killed cycle left is the next cycle's to finish, not something to go back over.
  Result<std::optional<InstallRecord>> unfinished = ReadInstallRecord(state_);
  if (!unfinished) return Fail(unfinished.error());
  if (*unfinished) {
    return Fail("an update to " + (*unfinished)->target_version + " is unfinished (" +
                state_.PathOf(kInstallRecordName) +
                "): run `kolvo-node-updater once` to finish it first");
  }

  OperatorRollback plan;
  Result<std::string> leaving_sha = installed_digest_.Of(config_.paths.current_binary);
  if (!leaving_sha) return Fail(leaving_sha.error());
  plan.leaving_sha = *leaving_sha;
  const std::string& backup_dir = config_.paths.backup_dir;
  Result<std::string> backup = to.empty()
                                   ? NewestOtherBackup(backup_dir, plan.leaving_sha)
                                   : NamedOtherBackup(installer_, to, backup_dir, plan.leaving_sha);
  if (!backup) return Fail(backup.error());
  plan.backup = *backup;
  InstalledDigest backup_digest;
  Result<std::string> backup_sha = backup_digest.Of(plan.backup);
  if (!backup_sha) return Fail(backup_sha.error());
  plan.backup_sha = *backup_sha;

  // The release being left is the installed file: its digest, and the version on record for that
  // digest (every release this updater installed or restored). A backup's name says which version
  // replaced it, not which one it holds, so it never names what is left. Unknown: held by its
  // digest alone.
  const std::vector<KnownRelease> known = ReadKnownReleases(state_);
  plan.leaving = KnownVersion(known, plan.leaving_sha);
  if (CycleState state = ReadCycleState(state_).value_or(CycleState{});
      plan.leaving.empty() && !state.installed_version.empty() &&
      ascii::EqualFold(state.installed_sha256, plan.leaving_sha)) {
    plan.leaving = state.installed_version;
  }
  plan.restored_version = KnownVersion(known, plan.backup_sha);
  if (plan.restored_version.empty()) {
    plan.restored_version =
        BackupVersion(state_, plan.backup.substr(plan.backup.find_last_of('/') + 1));
  }
  return plan;
}

}  // namespace kolvo::updater
