#include "updater/runner.h"

#include <utility>

#include "base/text.h"
#include "buildinfo/info.h"

namespace kolvo::updater {

namespace {

StatusReport Failed(const std::string& current, const std::string& target, const Error& err,
                    const std::string& digest = {}) {
  StatusReport r;
  r.Status = "failed";
  r.Version = current;
  r.TargetVersion = target;
  r.Error = err.message();
  r.BinarySHA256 = digest;
  return r;
}

StatusReport Stage(const char* status, const std::string& current, const std::string& target,
                   const std::string& digest = {}) {
  StatusReport r;
  r.Status = status;
  r.Version = current;
  r.TargetVersion = target;
  r.BinarySHA256 = digest;
  return r;
}

}  // namespace

Runner::Runner(Logger& logger, const Config& config)
    : cfg(config), client(NewClient(config)), installer(NewInstaller(config)), logger(logger) {}

Runner NewRunner(Logger& logger, const Config& config) {
  return Runner(logger, config);
}

// A report that fails must not change the cycle: the panel learns the outcome next time.
void Runner::report(const Context& ctx, const StatusReport& status) {
  (void)client.ReportStatus(ctx, status);
}

Status Runner::RunOnce(const Context& ctx) {
  const std::string current = buildinfo::Current().Version;

  Result<UpdateAction> checked = client.Check(ctx, current);
  if (!checked) {
    report(ctx, Failed(current, "", checked.error()));
    return std::unexpected(checked.error());
  }
  UpdateAction action = std::move(*checked);

  if (!action.ManifestURL.empty()) {
    Result<UpdateAction> manifest = client.Manifest(ctx, action.ManifestURL);
    if (!manifest) {
      report(ctx, Failed(current, action.Version, manifest.error()));
      return std::unexpected(manifest.error());
    }
    // Followed once: a manifest_url inside the merged action is not fetched.
    action = mergeAction(action, *manifest);
  }
  const std::string target = action.Version;

  if (action.Action.empty() || action.Action == "none" || action.Action == "pinned") {
    report(ctx, Stage("no_update", current, target));
    return {};
  }
  if (action.Action != "update") {
    Error err("unsupported update action=" + action.Action);
    report(ctx, Failed(current, target, err));
    return std::unexpected(err);
  }
  if (IsBlank(action.Version)) {
    Error err("update version is required");
    report(ctx, Failed(current, "", err));
    return std::unexpected(err);
  }

  report(ctx, Stage("downloading", current, target));
  Result<updater::Download> downloaded = installer.Download(ctx, action);
  if (!downloaded) {
    report(ctx, Failed(current, target, downloaded.error()));
    return std::unexpected(downloaded.error());
  }
  const std::string staging = downloaded->stagingPath;
  const std::string digest = downloaded->digest;

  report(ctx, Stage("verifying", current, target, digest));
  if (Status verified = installer.Verify(staging, digest, action); !verified) {
    report(ctx, Failed(current, target, verified.error(), digest));
    return verified;
  }

  report(ctx, Stage("installing", current, target, digest));
  Result<std::string> backup = installer.BackupCurrent(action);
  if (!backup) {
    report(ctx, Failed(current, target, backup.error()));
    return std::unexpected(backup.error());
  }

  // From here on the installed binary may have changed: every failure goes through the rollback.
  auto fail_after_backup = [&](const Error& cause) -> Status {
    if (Status rolled = rollback(ctx, *backup, current, cause, action); !rolled) return rolled;
    return std::unexpected(cause);
  };

  if (Status installed = installer.Install(staging); !installed) {
    return fail_after_backup(installed.error());
  }

  StatusReport restarting = Stage("restarting", current, target, digest);
  restarting.PreviousVersion = current;
  report(ctx, restarting);
  if (Status restarted = installer.Restart(ctx, action); !restarted) {
    return fail_after_backup(restarted.error());
  }
  if (Status healthy = installer.WaitHealthy(ctx, action); !healthy) {
    return fail_after_backup(healthy.error());
  }

  StatusReport done = Stage("healthy", target, target, digest);
  done.PreviousVersion = current;
  report(ctx, done);
  logger.Info("kolvo-node update installed", {{"version", target}, {"sha256", digest}});
  return {};
}

Status Runner::rollback(const Context& ctx, const std::string& backupPath,
                        const std::string& currentVersion, const Error& cause,
                        const UpdateAction& action) {
  const std::string& target = action.Version;

  // The operator can switch the restore off only together with the action's own flag.
  const bool config_says_no =
      cfg.Service.RollbackOnFailure.has_value() && !*cfg.Service.RollbackOnFailure;
  if (!action.RollbackOnFailure && config_says_no) {
    report(ctx, Failed(currentVersion, target, cause));
    return {};
  }

  if (Status restored = installer.Restore(backupPath); !restored) {
    Error err =
        Error::Wrap(cause.message() + "; rollback failed: " + restored.error().message(), cause);
    report(ctx, Failed(currentVersion, target, err));
    return std::unexpected(err);
  }

  // The restored binary is in place either way; a failed restart does not undo that.
  (void)installer.Restart(ctx, action);

  StatusReport rolled = Stage("rolled_back", currentVersion, target);
  rolled.Error = cause.message();
  report(ctx, rolled);
  logger.Warn("kolvo-node update rolled back", {{"target_version", target}, {"error", cause}});
  return {};
}

}  // namespace kolvo::updater
