#include "updater/runner.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/text.h"
#include "buildinfo/info.h"
#include "updater/cycle_lock.h"
#include "updater/held_releases.h"

namespace kolvo::updater {

namespace {

StatusReport Failed(const std::string& current, const std::string& target, const Error& err,
                    const std::string& digest = {}) {
  StatusReport r;
  r.status = "failed";
  r.version = current;
  r.target_version = target;
  r.error = err.message();
  r.binary_sha256 = digest;
  return r;
}

StatusReport Stage(const char* status, const std::string& current, const std::string& target,
                   const std::string& digest = {}) {
  StatusReport r;
  r.status = status;
  r.version = current;
  r.target_version = target;
  r.binary_sha256 = digest;
  return r;
}

}  // namespace

Runner::Runner(Logger& logger, const Config& config)
    : config_(config), client_(config), installer_(config), logger_(logger) {
  figures_.started_at = std::chrono::system_clock::now();
}

void Runner::WriteMetrics() {
  const std::string& path = config_.runtime.metrics_file;
  if (path.empty()) return;
  if (Status written = WriteMetricsFile(path, MetricsText(figures_, buildinfo::Current().version));
      !written) {
    logger_.Warn("metrics file not written", {{"error", written.error()}});
  }
}

// A report that fails must not change the cycle: the panel learns the outcome next time.
void Runner::Report(const Context& ctx, const StatusReport& status) {
  if (on_stage_) {
    on_stage_(status.target_version.empty() ? status.status
                                            : status.status + " " + status.target_version);
  }
  for (std::string_view verdict : kCycleResults) {
    if (status.status == verdict) cycle_result_ = status.status;
  }
  (void)client_.ReportStatus(ctx, status);
}

Status Runner::ReportFailed(const Context& ctx, const std::string& current,
                            const std::string& target, const Error& cause,
                            const std::string& digest) {
  Report(ctx, Failed(current, target, cause, digest));
  return std::unexpected(cause);
}

Status Runner::RunOnce(const Context& ctx) {
  cycle_result_.clear();
  Status result = [&]() -> Status {
    Result<InstanceLock> lock = LockCycle(config_.paths.current_binary);
    if (!lock) return std::unexpected(lock.error());
    if (on_stage_) on_stage_("checking");
    const std::string current = buildinfo::Current().version;
    if (Status finished = FinishInterruptedInstall(ctx, current); !finished) return finished;
    return RunLocked(ctx, current);
  }();
  // A cycle's result is its last verdict to the panel; one that reported none (the lock was
  // taken) failed.
  figures_.CountCycle(!cycle_result_.empty() ? cycle_result_ : (result ? "no_update" : "failed"),
                      std::chrono::system_clock::now());
  WriteMetrics();
  return result;
}

Status Runner::FinishInterruptedInstall(const Context& ctx, const std::string& current) {
  Result<std::optional<InstallRecord>> found = ReadInstallRecord(config_.paths.work_dir);
  if (!found) return ReportFailed(ctx, current, "", found.error());
  if (!*found) return {};
  const InstallRecord& record = **found;
  if (record.phase == kPhaseInstalling) {
    // Killed before the install's rename: the installed binary still holds the backup's bytes
    // and the service was never restarted onto anything else, so there is nothing to undo.
    Result<bool> same = fs::SameContent(config_.paths.current_binary, record.backup_path);
    if (same && *same) {
      if (Status cleared = ClearInstallRecord(config_.paths.work_dir); !cleared) {
        return ReportFailed(ctx, current, record.target_version, cleared.error());
      }
      return {};
    }
  }
  UpdateAction action;
  action.version = record.target_version;
  action.sha256 = record.sha256;
  action.rollback_on_failure = true;
  const Error cause("update to " + record.target_version +
                    " was interrupted before its health verdict");
  return Rollback(record, current, cause, action, /*restart_service=*/true);
}

Status Runner::RunLocked(const Context& ctx, const std::string& current) {
  Result<UpdateAction> checked = client_.Check(ctx, current);
  if (!checked) return ReportFailed(ctx, current, "", checked.error());
  UpdateAction action = std::move(*checked);

  if (!action.manifest_url.empty()) {
    Result<UpdateAction> manifest = client_.Manifest(ctx, action.manifest_url);
    if (!manifest) return ReportFailed(ctx, current, action.version, manifest.error());
    // Followed once: a manifest_url inside the merged action is not fetched.
    action = MergeAction(action, *manifest);
  }
  const std::string target = action.version;
  figures_.offered_version = target;

  if (action.action.empty() || action.action == "none" || action.action == "pinned") {
    Report(ctx, Stage("no_update", current, target));
    return {};
  }
  if (action.action != "update") {
    return ReportFailed(ctx, current, target, Error("unsupported update action=" + action.action));
  }
  if (IsBlank(action.version)) {
    return ReportFailed(ctx, current, "", Error("update version is required"));
  }

  if (std::optional<Status> skipped = SkipOrHold(ctx, current, action)) return *skipped;

  Report(ctx, Stage("downloading", current, target));
  const auto download_start = std::chrono::steady_clock::now();
  Result<updater::Download> downloaded = installer_.Download(ctx, action);
  if (!downloaded) return ReportFailed(ctx, current, target, downloaded.error());
  const std::string digest = downloaded->digest;
  figures_.last_download_duration = std::chrono::steady_clock::now() - download_start;
  if (struct stat st; ::fstat(downloaded->file.fd(), &st) == 0) {
    figures_.last_download_bytes = static_cast<uint64_t>(st.st_size);
  }

  Report(ctx, Stage("verifying", current, target, digest));
  if (Status verified = installer_.Verify(*downloaded, action); !verified) {
    return ReportFailed(ctx, current, target, verified.error(), digest);
  }

  Report(ctx, Stage("installing", current, target, digest));
  Result<std::string> backup = installer_.BackupCurrent(action);
  if (!backup) return ReportFailed(ctx, current, target, backup.error());

  // Until the verdict, a kill must leave behind what a later cycle needs to put the backup back.
  const InstallRecord record{kPhaseInstalling, target, digest, *backup};
  if (Status written = WriteInstallRecord(config_.paths.work_dir, record); !written) {
    return ReportFailed(ctx, current, target, written.error());
  }

  // From here on the installed binary may have changed: every failure goes through the rollback,
  // which restarts the service only when it may be running something other than the backup.
  auto fail_after_backup = [&](const Error& cause, bool restart_service) -> Status {
    if (Status rolled = Rollback(record, current, cause, action, restart_service); !rolled) {
      return rolled;
    }
    return std::unexpected(cause);
  };

  if (Status installed = installer_.Install(*downloaded); !installed) {
    return fail_after_backup(installed.error(), false);
  }

  StatusReport restarting = Stage("restarting", current, target, digest);
  restarting.previous_version = current;
  Report(ctx, restarting);
  bool restart_ran = false;
  if (Status restarted = installer_.Restart(ctx, action, &restart_ran); !restarted) {
    return fail_after_backup(restarted.error(), restart_ran);
  }
  if (Status healthy = installer_.WaitHealthy(ctx, action); !healthy) {
    return fail_after_backup(healthy.error(), true);
  }
  // The verdict is in: no later cycle may undo this release, so the record goes before the
  // panel hears "healthy".
  if (Status cleared = ClearInstallRecord(config_.paths.work_dir); !cleared) {
    return fail_after_backup(cleared.error(), true);
  }

  StatusReport done = Stage("healthy", target, target, digest);
  done.previous_version = current;
  Report(ctx, done);
  logger_.Info("kolvo-node update installed", {{"version", target}, {"sha256", digest}});
  return {};
}

Status Runner::Rollback(const InstallRecord& record, const std::string& current_version,
                        const Error& cause, const UpdateAction& action, bool restart_service) {
  const std::string& target = action.version;
  const std::string& work_dir = config_.paths.work_dir;
  // The rollback's verdict reaches the panel even when the cycle was stopped: each report has a
  // context of its own, with the panel's time limit from the moment it is sent, so that a slow
  // restore or restart before it cannot use that time up.
  const auto report = [&](const StatusReport& status) {
    const auto [report_ctx, end_report] = Context::WithTimeout(
        Context::Background(), ParseDuration(config_.panel.timeout, kDefaultPanelTimeout));
    const CancelOnExit end_report_on_exit(end_report);
    Report(report_ctx, status);
  };

  // The operator can switch the restore off only together with the action's own flag. The failed
  // release then stays by choice, and no later cycle may roll it back either.
  const bool config_says_no =
      config_.service.rollback_on_failure.has_value() && !*config_.service.rollback_on_failure;
  if (!action.rollback_on_failure && config_says_no) {
    (void)ClearInstallRecord(work_dir);
    report(Failed(current_version, target, cause));
    return {};
  }

  // A kill from here on may leave the backup's bytes installed while the service still runs the
  // release: the next cycle must then restart it as well, whatever the file holds. Should this
  // write fail, the record still says "installing", which covers every kill before the restore.
  InstallRecord rolling_back = record;
  rolling_back.phase = kPhaseRollingBack;
  (void)WriteInstallRecord(work_dir, rolling_back);

  if (Status restored = installer_.Restore(record.backup_path); !restored) {
    Error err =
        Error::Wrap(cause.message() + "; rollback failed: " + restored.error().message(), cause);
    (void)ClearInstallRecord(work_dir);
    HoldRelease(target, record.sha256);
    report(Failed(current_version, target, err));
    return std::unexpected(err);
  }

  // The restored binary is in place either way; a failed restart does not undo that. A service
  // that was never restarted onto the release still runs the old binary and is left alone. The
  // restart ignores a stop of the cycle and has no limit but service.restart_timeout: a command
  // cut short midway may leave the service stopped, with nothing that starts it again.
  if (restart_service) (void)installer_.Restart(Context::Background(), action);

  (void)ClearInstallRecord(work_dir);
  HoldRelease(target, record.sha256);
  StatusReport rolled = Stage("rolled_back", current_version, target);
  rolled.error = cause.message();
  report(rolled);
  logger_.Warn("kolvo-node update rolled back", {{"target_version", target}, {"error", cause}});
  return {};
}

std::optional<Status> Runner::SkipOrHold(const Context& ctx, const std::string& current,
                                         const UpdateAction& action) {
  const std::string& target = action.version;
  const std::string offered = std::string(TrimSpace(action.sha256));
  if (offered.empty()) return std::nullopt;  // nothing to compare without downloading

  if (config_.runtime.skip_installed) {
    // An unreadable or missing binary is no reason to skip anything: the update goes on.
    Result<std::string> installed = installed_digest_.Of(config_.paths.current_binary);
    if (installed && ascii::EqualFold(*installed, offered)) {
      StatusReport same = Stage("no_update", current, target, *installed);
      same.detail = "installed binary already has sha256 " + *installed;
      Report(ctx, same);
      return Status();
    }
  }

  const std::chrono::nanoseconds hold = OptionalDuration(config_.runtime.failed_release_hold);
  if (hold <= std::chrono::nanoseconds::zero()) return std::nullopt;
  Result<std::vector<HeldRelease>> held = ReadHeldReleases(config_.paths.work_dir);
  if (!held) return ReportFailed(ctx, current, target, held.error());
  const auto now = std::chrono::system_clock::now();
  if (std::optional<HeldRelease> found = FindHeld(*held, target, offered, hold, now)) {
    const auto until =
        found->failed_at + std::chrono::duration_cast<std::chrono::system_clock::duration>(hold);
    return ReportFailed(ctx, current, target,
                        Error("release " + target + " (sha256 " + found->sha256 +
                              ") failed here at " + FormatUTC(found->failed_at) + "; held until " +
                              FormatUTC(until) + " (runtime.failed_release_hold)"));
  }
  return std::nullopt;
}

void Runner::HoldRelease(const std::string& version, const std::string& sha256) {
  const std::chrono::nanoseconds hold = OptionalDuration(config_.runtime.failed_release_hold);
  if (hold <= std::chrono::nanoseconds::zero() || sha256.empty()) return;
  const HeldRelease failed{version, sha256, std::chrono::system_clock::now()};
  if (Status recorded = RecordFailedRelease(config_.paths.work_dir, failed, hold); !recorded) {
    logger_.Warn("failed release not put on hold",
                 {{"version", version}, {"error", recorded.error()}});
  }
}

}  // namespace kolvo::updater
