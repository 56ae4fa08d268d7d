#include "updater/runner.h"

#include <utility>

#include "base/text.h"
#include "buildinfo/info.h"
#include "updater/cycle_lock.h"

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
    : config_(config), client_(config), installer_(config), logger_(logger) {}

// A report that fails must not change the cycle: the panel learns the outcome next time.
void Runner::Report(const Context& ctx, const StatusReport& status) {
  if (on_stage_) {
    on_stage_(status.target_version.empty() ? status.status
                                            : status.status + " " + status.target_version);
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
  Result<InstanceLock> lock = LockCycle(config_.paths.current_binary);
  if (!lock) return std::unexpected(lock.error());
  if (on_stage_) on_stage_("checking");
  return RunLocked(ctx);
}

Status Runner::RunLocked(const Context& ctx) {
  const std::string current = buildinfo::Current().version;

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

  Report(ctx, Stage("downloading", current, target));
  Result<updater::Download> downloaded = installer_.Download(ctx, action);
  if (!downloaded) return ReportFailed(ctx, current, target, downloaded.error());
  const std::string staging = downloaded->staging_path;
  const std::string digest = downloaded->digest;

  Report(ctx, Stage("verifying", current, target, digest));
  if (Status verified = installer_.Verify(staging, digest, action); !verified) {
    return ReportFailed(ctx, current, target, verified.error(), digest);
  }

  Report(ctx, Stage("installing", current, target, digest));
  Result<std::string> backup = installer_.BackupCurrent(action);
  if (!backup) return ReportFailed(ctx, current, target, backup.error());

  // From here on the installed binary may have changed: every failure goes through the rollback.
  auto fail_after_backup = [&](const Error& cause) -> Status {
    if (Status rolled = Rollback(*backup, current, cause, action); !rolled) return rolled;
    return std::unexpected(cause);
  };

  if (Status installed = installer_.Install(staging); !installed) {
    return fail_after_backup(installed.error());
  }

  StatusReport restarting = Stage("restarting", current, target, digest);
  restarting.previous_version = current;
  Report(ctx, restarting);
  if (Status restarted = installer_.Restart(ctx, action); !restarted) {
    return fail_after_backup(restarted.error());
  }
  if (Status healthy = installer_.WaitHealthy(ctx, action); !healthy) {
    return fail_after_backup(healthy.error());
  }

  StatusReport done = Stage("healthy", target, target, digest);
  done.previous_version = current;
  Report(ctx, done);
  logger_.Info("kolvo-node update installed", {{"version", target}, {"sha256", digest}});
  return {};
}

Status Runner::Rollback(const std::string& backup_path, const std::string& current_version,
                        const Error& cause, const UpdateAction& action) {
  const std::string& target = action.version;
  const auto [report_ctx, end_report] = Context::WithTimeout(
      Context::Background(), ParseDuration(config_.panel.timeout, kDefaultPanelTimeout));
  const CancelOnExit end_report_on_exit(end_report);

  // The operator can switch the restore off only together with the action's own flag.
  const bool config_says_no =
      config_.service.rollback_on_failure.has_value() && !*config_.service.rollback_on_failure;
  if (!action.rollback_on_failure && config_says_no) {
    Report(report_ctx, Failed(current_version, target, cause));
    return {};
  }

  if (Status restored = installer_.Restore(backup_path); !restored) {
    Error err =
        Error::Wrap(cause.message() + "; rollback failed: " + restored.error().message(), cause);
    Report(report_ctx, Failed(current_version, target, err));
    return std::unexpected(err);
  }

  // The restored binary is in place either way; a failed restart does not undo that.
  {
    const auto [restart_ctx, end_restart] =
        Context::WithTimeout(Context::Background(),
                             ParseDuration(config_.service.health_timeout, kDefaultHealthTimeout));
    const CancelOnExit end_restart_on_exit(end_restart);
    (void)installer_.Restart(restart_ctx, action);
  }

  StatusReport rolled = Stage("rolled_back", current_version, target);
  rolled.error = cause.message();
  Report(report_ctx, rolled);
  logger_.Warn("kolvo-node update rolled back", {{"target_version", target}, {"error", cause}});
  return {};
}

}  // namespace kolvo::updater
