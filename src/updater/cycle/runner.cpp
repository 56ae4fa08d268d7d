#include "updater/cycle/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/text.h"
#include "buildinfo/info.h"
#include "updater/install/release_check.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/cycle_state.h"
#include "updater/state/held_releases.h"
#include "updater/state/known_releases.h"
#include "updater/state/metrics_file.h"
#include "updater/state/progress_record.h"
#include "updater/state/staged_release.h"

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
    : config_(config),
      settings_(Resolve(config)),
      client_(config),
      installer_(config),
      logger_(logger) {
  state_ = StateDir::ForReading(config_.paths.state_dir);
  figures_.started_at = std::chrono::system_clock::now();
  figures_.poll_interval = settings_.poll_interval;
  // The hooks' last outcomes outlive the process that ran them: "OUTCOME: summary" on record.
  if (Result<CycleState> state = ReadCycleState(state_); state) {
    const auto take = [](const std::optional<SystemTime>& at, const std::string& text,
                         std::optional<CycleFigures::HookResult>& out) {
      if (at) out = CycleFigures::HookResult{text.substr(0, text.find(':')), *at};
    };
    take(state->last_pre_install_at, state->last_pre_install, figures_.last_pre_install);
    take(state->last_post_install_at, state->last_post_install, figures_.last_post_install);
  }
}

void Runner::WriteMetrics() {
  const std::string& path = config_.runtime.metrics_file;
  if (path.empty()) return;
  // The file's counts are the truth when another process (a `once` beside `run`, the `run`
  // before a restart) added to them: a counter that went back would read as a reset, and every
  // failure since would be counted twice.
  figures_.CarryOver(ReadWrittenFigures(path));
  WriteFigures();
}

void Runner::WriteFigures() {
  const std::string& path = config_.runtime.metrics_file;
  if (path.empty()) return;
  // What holds updates back right now, for alerts: held releases, and an install that a killed
  // cycle left unfinished.
  const auto now = std::chrono::system_clock::now();
  if (Result<std::vector<HeldRelease>> held = ReadHeldReleases(state_); held) {
    int64_t holding = 0;
    for (const HeldRelease& release : *held) {
      holding +=
          FindHeld({release}, release.version, release.sha256, settings_.failed_release_hold, now)
              .has_value();
    }
    figures_.held_releases = holding;
  }
  if (const UpdateWindows& windows = settings_.update_window; windows.configured()) {
    figures_.update_window_open = windows.Inside(now);
    figures_.update_window_next_opening.reset();
    if (!*figures_.update_window_open)
      figures_.update_window_next_opening = windows.NextOpening(now);
  }
  figures_.install_record_present = state_.Has(kInstallRecordName);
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

void Runner::ShowProgress(const std::string& version, const TransferProgress& progress) {
  const std::string line = "downloading " + version + ": " + FormatTransfer(progress);
  progress_shown_ = true;
  if (on_stage_) on_stage_(line);
  if (on_progress_) on_progress_(line);
  // Only for `status` to show: a record that cannot be written changes nothing of the download.
  (void)WriteProgressRecord(state_,
                            {::getpid(), version, progress, std::chrono::system_clock::now()});
}

void Runner::EndProgress() {
  installer_.OnDownloadProgress(nullptr);
  if (!std::exchange(progress_shown_, false)) return;
  if (on_progress_end_) on_progress_end_();
  (void)ClearProgressRecord(state_);
}

Status Runner::ReportFailed(const Context& ctx, std::string_view reason, const std::string& current,
                            const std::string& target, const Error& cause,
                            const std::string& digest) {
  cycle_reason_ = reason;
  Report(ctx, Failed(current, target, cause, digest));
  return std::unexpected(cause);
}

Status Runner::RunOnce(const Context& ctx) {
  cycle_result_.clear();
  cycle_reason_.clear();
  installed_now_.reset();
  pre_install_note_.reset();
  post_install_note_.reset();
  const auto started = std::chrono::system_clock::now();
  // Held until the figures are written, so that the processes that share the metrics file add
  // their counts one after another.
  if (Status opened = OpenState(); !opened) return opened;
  Result<InstanceLock> lock = LockCycle(config_.paths.current_binary);
  if (!lock) return Busy(lock.error(), started);
  Result<InstanceLock> state_dir_lock = LockStateDirectory(state_.path());
  if (!state_dir_lock) return Busy(state_dir_lock.error(), started);
  SettleUnderLocks();
  // What a killed cycle's download left is no progress of this one.
  if (state_.Has(kProgressRecordName)) (void)ClearProgressRecord(state_);
  if (on_stage_) on_stage_("checking");
  const std::string current = buildinfo::Current().version;
  Status result = FinishInterruptedInstall(ctx, current);
  std::string recovery_reason;
  if (result) {
    // The interrupted cycle's verdict is its own; this cycle gets a verdict of its own as well.
    if (!cycle_result_.empty()) CountCycle(cycle_result_);
    recovery_reason = cycle_reason_;
    cycle_result_.clear();
    cycle_reason_.clear();
    result = RunLocked(ctx, current);
  }
  // A cycle's result is its last verdict to the panel.
  const std::string final_result =
      !cycle_result_.empty() ? cycle_result_ : (result ? "no_update" : "failed");
  std::string reason =
      cycle_reason_.empty() ? (result ? "no_update" : "check_failed") : cycle_reason_;
  // A recovery is what the cycle did when the rest of it changed nothing.
  if (!recovery_reason.empty() &&
      (reason == "no_update" || reason == "already_installed" || reason == "held")) {
    reason = recovery_reason;
  }
  // A stop that cut the cycle short, unless a rollback's verdict says more.
  if (!result && ctx.Done() && reason != "rolled_back" && reason != "rollback_failed" &&
      reason != "kept_after_failure" && reason != "health_command_not_started") {
    reason = "stopped";
  }
  figures_.last_reason = reason;
  CountCycle(final_result);
  RecordCycle(started, final_result, reason, result ? "" : result.error().message());
  return result;
}

Status Runner::OpenState() {
  Result<StateDir> opened = StateDir::Open(config_.paths.state_dir);
  if (!opened) return Fail(std::move(opened.error()));
  state_ = std::move(*opened);
  return {};
}

void Runner::NoteBackupVersion(const std::string& backup_path) {
  const std::vector<KnownRelease> known = ReadKnownReleases(state_);
  const CycleState state = ReadCycleState(state_).value_or(CycleState{});
  if (known.empty() && state.installed_sha256.empty()) return;  // nothing could name it
  Result<std::string> sha = installed_digest_.Of(config_.paths.current_binary);
  if (!sha) return;
  std::string version = KnownVersion(known, *sha);
  if (version.empty() && ascii::EqualFold(state.installed_sha256, *sha)) {
    version = state.installed_version;
  }
  const std::string file = backup_path.substr(backup_path.find_last_of('/') + 1);
  if (Status noted = RememberBackup(state_, file, version); !noted) {
    logger_.Warn("backup's version not recorded", {{"error", noted.error()}});
  }
}

void Runner::SettleUnderLocks() {
  for (const std::string& problem : state_.AdoptOldLayout(config_.paths.work_dir)) {
    logger_.Warn("state file of the previous layout not moved", {{"error", problem}});
  }
  for (const std::string& problem : RemoveLeftoverSiblings(config_)) {
    logger_.Warn("leftover file not removed", {{"error", problem}});
  }
}

Status Runner::Busy(const Error& error, std::chrono::system_clock::time_point started) {
  if (error.Is(ErrorKind::kBusy)) {
    if (Status written = WriteBusyCycle(state_, started, error.message()); !written) {
      logger_.Warn("state file not written", {{"error", written.error()}});
    }
  }
  return std::unexpected(error);
}

void Runner::RecordCycle(std::chrono::system_clock::time_point started, const std::string& result,
                         const std::string& reason, const std::string& error) {
  // Unknown or damaged state never stops a cycle: it is written anew.
  CycleState state = ReadCycleState(state_).value_or(CycleState{});
  if (installed_now_) {
    state.installed_version = installed_now_->version;
    state.installed_sha256 = installed_now_->sha256;
    state.installed_at = std::chrono::system_clock::now();
    if (Status known = RememberRelease(state_, installed_now_->version, installed_now_->sha256);
        !known) {
      logger_.Warn("installed release not recorded", {{"error", known.error()}});
    }
  }
  const auto ended = std::chrono::system_clock::now();
  state.last_cycle_started = started;
  state.last_cycle_ended = ended;
  if (std::optional<HealthWait> health = installer_.TakeHealthWait()) {
    state.last_health_wait_at = ended;
    state.last_health_probes = health->probes;
    state.last_health_answer = health->last_answer;
  }
  for (auto [note, at, text] :
       {std::tuple{&pre_install_note_, &state.last_pre_install_at, &state.last_pre_install},
        std::tuple{&post_install_note_, &state.last_post_install_at, &state.last_post_install}}) {
    if (*note) {
      *at = (*note)->at;
      *text = (*note)->text;
    }
  }
  state.last_cycle_result = result;
  state.last_cycle_reason = reason;
  state.last_cycle_error = error;
  // Only `run` knows when its next cycle comes: a `once` or an operator's rollback beside it
  // leaves that on record as it was.
  if (pause_after_cycle_) {
    state.next_cycle = ended + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   pause_after_cycle_(ended));
  }
  if (Status written = WriteCycleState(state_, state); !written) {
    logger_.Warn("state file not written", {{"error", written.error()}});
  }
}

void Runner::RecordNextCycle(std::chrono::system_clock::time_point at) {
  if (Status opened = OpenState(); !opened) return;
  // Beside a cycle that holds the state directory, its own record comes soon enough.
  Result<InstanceLock> lock = LockStateDirectory(state_.path());
  if (!lock) return;
  CycleState state = ReadCycleState(state_).value_or(CycleState{});
  state.next_cycle = at;
  if (Status written = WriteCycleState(state_, state); !written) {
    logger_.Warn("state file not written", {{"error", written.error()}});
  }
}

bool Runner::ChecksSignature() const {
  return NeedsSha512(config_) || !IsBlank(config_.security.signature_public_key);
}

void Runner::CountCycle(std::string_view result) {
  // Counted on top of what the file holds, then written.
  if (!config_.runtime.metrics_file.empty()) {
    figures_.CarryOver(ReadWrittenFigures(config_.runtime.metrics_file));
  }
  figures_.CountCycle(result, std::chrono::system_clock::now());
  WriteFigures();
}

Status Runner::FinishInterruptedInstall(const Context& ctx, const std::string& current) {
  Result<std::optional<InstallRecord>> found = ReadInstallRecord(state_);
  if (!found) return ReportFailed(ctx, "install_record_refused", current, "", found.error());
  if (!*found) return {};
  const InstallRecord& record = **found;
  const std::string record_path = state_.PathOf(kInstallRecordName);
  const std::string& binary = config_.paths.current_binary;

  // Another binary's cycle, killed in its window, left the record: only that cycle may act on it.
  if (const std::string ours = ResolvedBinaryPath(binary);
      !record.binary.empty() && record.binary != ours) {
    return ReportFailed(
        ctx, "install_record_refused", current, record.target_version,
        Error("install record " + record_path + " belongs to " + record.binary + ", not to " +
              ours + ": the updater of " + record.binary + " finishes it"));
  }
  // The record names the file that goes back over the installed binary: only a backup of ours.
  if (Status backup = installer_.CheckBackupPath(record.backup_path); !backup) {
    return ReportFailed(ctx, "install_record_refused", current, record.target_version,
                        Error("install record " + record_path + ": " + backup.error().message()));
  }

  UpdateAction action;
  action.version = record.target_version;
  action.sha256 = record.sha256;
  action.rollback_on_failure = true;
  const Error cause("update to " + record.target_version +
                    " was interrupted before its health verdict");

  // Undo only what the record describes: the release it names, or its backup. Anything else was
  // put there since (an operator's fix by hand) and stays.
  Result<std::string> installed = installed_digest_.Of(binary);
  const bool holds_release = installed && ascii::EqualFold(*installed, TrimSpace(record.sha256));
  if (holds_release) {
    return Rollback(ctx, record, current, cause, action, RollbackRestart::kAlways,
                    RollbackCause::kInterrupted);
  }
  Result<bool> same = fs::SameContent(binary, record.backup_path);
  const bool holds_backup = same && *same;
  if (holds_backup && record.phase == kPhaseRollingBack) {
    // The restore's rename may have happened while the service still runs the release.
    return Rollback(ctx, record, current, cause, action, RollbackRestart::kAlways,
                    RollbackCause::kInterrupted);
  }
  // Either nothing was changed (killed before the install's rename) or the binary is no longer
  // ours to undo: the record goes.
  if (Status cleared = ClearInstallRecord(state_); !cleared) {
    return ReportFailed(ctx, "install_record_refused", current, record.target_version,
                        cleared.error());
  }
  if (holds_backup) return {};
  return ReportFailed(ctx, "install_record_refused", current, record.target_version,
                      Error(cause.message() + "; " + binary +
                            " is now neither that release nor its backup: left as it is"));
}

Status Runner::RunLocked(const Context& ctx, const std::string& current) {
  UpdateAction action;
  if (std::optional<Status> ended = DecideOffer(ctx, current, &action)) return *ended;
  updater::Download release;
  if (std::optional<Status> ended = ObtainRelease(ctx, current, action, &release)) return *ended;
  if (std::optional<Status> ended = Admit(ctx, current, action, release)) return *ended;
  return InstallRelease(ctx, current, action, release);
}

std::optional<Status> Runner::DecideOffer(const Context& ctx, const std::string& current,
                                          UpdateAction* offered) {
  Result<UpdateAction> checked = client_.Check(ctx, current);
  if (!checked) return ReportFailed(ctx, "check_failed", current, "", checked.error());
  UpdateAction& action = *offered = std::move(*checked);

  if (!action.manifest_url.empty()) {
    Result<UpdateAction> manifest = client_.Manifest(ctx, action.manifest_url);
    if (!manifest) {
      return ReportFailed(ctx, "manifest_failed", current, action.version, manifest.error());
    }
    // Followed once: a manifest_url inside the merged action is not fetched.
    action = MergeAction(action, *manifest);
  }
  const std::string target = action.version;
  figures_.offered_version = target;

  if (action.action.empty() || action.action == "none" || action.action == "pinned") {
    cycle_reason_ = "no_update";
    Report(ctx, Stage("no_update", current, target));
    return Status();
  }
  if (action.action != "update") {
    return ReportFailed(ctx, "check_failed", current, target,
                        Error("unsupported update action=" + action.action));
  }
  if (IsBlank(action.version)) {
    return ReportFailed(ctx, "check_failed", current, "", Error("update version is required"));
  }

  if (std::optional<Status> skipped = SkipOrHold(ctx, current, action)) return *skipped;

  // What the signature says of itself is checked before a byte is fetched: an offer that will
  // certainly be refused is not downloaded, and, refused for itself, is held like a failed one.
  bool release_at_fault = false;
  if (Status signer = CheckSignerBeforeDownload(config_, action, std::chrono::system_clock::now(),
                                                &release_at_fault);
      !signer) {
    if (release_at_fault) HoldRelease(target, std::string(TrimSpace(action.sha256)));
    return ReportFailed(ctx, "signature_refused", current, target, signer.error());
  }
  return std::nullopt;
}

std::optional<Status> Runner::ObtainRelease(const Context& ctx, const std::string& current,
                                            const UpdateAction& action,
                                            updater::Download* release) {
  // A release staged outside an update window, or deferred by service.pre_install, is not
  // fetched again, but checked again from its file like a fresh download.
  if (settings_.update_window.configured() || !config_.service.pre_install.empty()) {
    if (std::optional<updater::Download> staged = TakeStaged(ctx, action)) {
      *release = std::move(*staged);
      return std::nullopt;
    }
  }
  Report(ctx, Stage("downloading", current, action.version));
  const auto download_start = std::chrono::steady_clock::now();
  installer_.OnDownloadProgress([this, &action](const TransferProgress& progress) {
    ShowProgress(action.version, progress);
  });
  Result<updater::Download> downloaded = installer_.Download(ctx, action);
  EndProgress();
  if (!downloaded) {
    return ReportFailed(ctx, "download_failed", current, action.version, downloaded.error());
  }
  figures_.last_download_duration = std::chrono::steady_clock::now() - download_start;
  if (struct stat st; ::fstat(downloaded->file.fd(), &st) == 0) {
    figures_.last_download_bytes = static_cast<uint64_t>(st.st_size);
  }
  *release = std::move(*downloaded);
  return std::nullopt;
}

std::optional<Status> Runner::Admit(const Context& ctx, const std::string& current,
                                    const UpdateAction& action, const updater::Download& release) {
  const std::string& target = action.version;
  const std::string& digest = release.digest;
  Report(ctx, Stage("verifying", current, target, digest));
  if (Status verified = installer_.Verify(release, action); !verified) {
    // The digest was right, so what failed is the signature.
    const bool digest_matched =
        IsBlank(action.sha256) || ascii::EqualFold(digest, TrimSpace(action.sha256));
    return ReportFailed(ctx,
                        digest_matched && ChecksSignature() ? "signature_refused" : "verify_failed",
                        current, target, verified.error(), digest);
  }

  const bool windows = settings_.update_window.configured();
  if (windows && !settings_.update_window.Inside(now_())) {
    return KeepForWindow(ctx, current, action, digest);
  }
  if (std::optional<Status> held_back = PreInstall(ctx, current, action, release)) {
    return *held_back;
  }
  // The hook may have run past the end of the window: no restart outside it.
  if (windows && !config_.service.pre_install.empty() && !settings_.update_window.Inside(now_())) {
    return KeepForWindow(ctx, current, action, digest);
  }
  // From here on the staging file is this cycle's: a later offer of the same release is
  // downloaded anew.
  if (windows || !config_.service.pre_install.empty()) {
    if (Status cleared = ClearStagedRelease(state_); !cleared) {
      logger_.Warn("staged release record not removed", {{"error", cleared.error()}});
    }
  }
  return std::nullopt;
}

Status Runner::InstallRelease(const Context& ctx, const std::string& current,
                              const UpdateAction& action, updater::Download& release) {
  const std::string& target = action.version;
  const std::string digest = release.digest;
  Report(ctx, Stage("installing", current, target, digest));
  Result<std::string> backup = installer_.BackupCurrent(action);
  if (!backup) return ReportFailed(ctx, "backup_failed", current, target, backup.error());
  NoteBackupVersion(*backup);

  // Until the verdict, a kill must leave behind what a later cycle needs to put the backup back.
  const InstallRecord record{kPhaseInstalling, ResolvedBinaryPath(config_.paths.current_binary),
                             target, digest, *backup};
  if (Status written = WriteInstallRecord(state_, record); !written) {
    return ReportFailed(ctx, "backup_failed", current, target, written.error());
  }

  // From here on the installed binary may have changed: every failure goes through the rollback.
  // A release that failed on its own is held; one cut short by a stop is not.
  auto fail_after_backup = [&](const Error& cause, RollbackRestart restart,
                               RollbackCause why) -> Status {
    if (Status rolled = Rollback(ctx, record, current, cause, action, restart, why); !rolled) {
      return rolled;
    }
    if (cycle_result_ == "rolled_back") PostInstall(action, release, "rolled_back");
    return std::unexpected(cause);
  };

  // Until the update's restart has run, the service never left the old binary, but the
  // rollback's restart is the one the cycle promises after any restore; under the cycle's
  // context, so that on a stopped cycle it fails at once and is ignored.
  if (Status installed = installer_.Install(release); !installed) {
    return fail_after_backup(installed.error(), RollbackRestart::kUnderCycle,
                             RollbackCause::kLocalFault);
  }

  StatusReport restarting = Stage("restarting", current, target, digest);
  restarting.previous_version = current;
  Report(ctx, restarting);
  bool restart_ran = false;
  if (Status restarted = installer_.Restart(ctx, action, &restart_ran); !restarted) {
    return fail_after_backup(
        restarted.error(), restart_ran ? RollbackRestart::kAlways : RollbackRestart::kUnderCycle,
        restart_ran ? RollbackCause::kReleaseFailed : RollbackCause::kLocalFault);
  }
  if (Status healthy = installer_.WaitHealthy(ctx, action); !healthy) {
    // A health command this host cannot start is no verdict on the release: it is still rolled
    // back, as the verdict could not be made, but not held, and the reason says why.
    const bool unprobed = installer_.health_command_not_started();
    Status failed =
        fail_after_backup(healthy.error(), RollbackRestart::kAlways,
                          unprobed ? RollbackCause::kLocalFault : RollbackCause::kReleaseFailed);
    if (unprobed && cycle_reason_ == "rolled_back") cycle_reason_ = "health_command_not_started";
    return failed;
  }
  // The verdict is in: no later cycle may undo this release, so the record goes before the
  // panel hears "healthy".
  if (Status cleared = ClearInstallRecord(state_); !cleared) {
    return fail_after_backup(cleared.error(), RollbackRestart::kAlways, RollbackCause::kLocalFault);
  }
  ReportHealthy(ctx, current, action, release);
  return {};
}

void Runner::ReportHealthy(const Context& ctx, const std::string& current,
                           const UpdateAction& action, const updater::Download& release) {
  const std::string& target = action.version;
  cycle_reason_ = "installed";
  installed_now_ = {target, release.digest};
  StatusReport done = Stage("healthy", target, target, release.digest);
  done.previous_version = current;
  Report(ctx, done);
  logger_.Info("kolvo-node update installed", {{"version", target}, {"sha256", release.digest}});
  PostInstall(action, release, "healthy");
}

Status Runner::Rollback(const Context& ctx, const InstallRecord& record,
                        const std::string& current_version, const Error& cause,
                        const UpdateAction& action, RollbackRestart restart, RollbackCause why) {
  const bool recovery = why == RollbackCause::kInterrupted;
  const std::string& target = action.version;
  // Only a release that failed on its own is held: not one whose cycle was stopped or killed, nor
  // one that never got to run because this host failed first.
  const bool failed_on_its_own =
      why == RollbackCause::kReleaseFailed && !cause.Is(ErrorKind::kCanceled) && !ctx.Done();
  const auto hold = [&] {
    if (failed_on_its_own) HoldRelease(target, record.sha256);
  };

  // The operator can switch the restore off only together with the action's own flag. The failed
  // release then stays by choice, and no later cycle may roll it back either.
  if (!action.rollback_on_failure && settings_.rollback_switched_off) {
    (void)ClearInstallRecord(state_);
    cycle_reason_ = "kept_after_failure";
    ReportOnItsOwn(Failed(current_version, target, cause));
    return {};
  }

  // Should the "rolling back" record not be written, the record still says "installing", which
  // covers every kill before the restore.
  InstallRecord rolling_back = record;
  rolling_back.phase = kPhaseRollingBack;
  // The restored binary is in place either way; a failed restart does not undo that. A restart
  // after a command that ran, or a health wait, ignores a stop of the cycle and has no limit but
  // service.restart_timeout: a command cut short midway may leave the service stopped, with
  // nothing that starts it again.
  const auto restart_service = [&] {
    switch (restart) {
      case RollbackRestart::kUnderCycle:
        (void)installer_.Restart(ctx, action);
        break;
      case RollbackRestart::kAlways:
        (void)installer_.Restart(Context::Background(), action);
        break;
    }
  };
  if (Status restored = RestoreBackup(rolling_back, RecordWrite::kBestEffort, restart_service);
      !restored) {
    Error err = Error::Wrap(cause.message() + "; " + restored.error().message(), cause);
    hold();
    // An install that failed on this host (a read-only directory, say) may never have replaced
    // the binary: then the restore had nothing to undo, and the old release is what runs.
    Result<bool> untouched = fs::SameContent(config_.paths.current_binary, record.backup_path);
    cycle_reason_ = why == RollbackCause::kLocalFault && untouched && *untouched
                        ? "install_failed"
                        : "rollback_failed";
    ReportOnItsOwn(Failed(current_version, target, err));
    return std::unexpected(err);
  }

  hold();
  cycle_reason_ = recovery ? "interrupted_install_recovered" : "rolled_back";
  StatusReport rolled = Stage("rolled_back", current_version, target);
  rolled.error = cause.message();
  ReportOnItsOwn(rolled);
  logger_.Warn("kolvo-node update rolled back", {{"target_version", target}, {"error", cause}});
  return {};
}

Status Runner::RestoreBackup(const InstallRecord& rolling_back, RecordWrite write,
                             const std::function<void()>& restart) {
  if (Status written = WriteInstallRecord(state_, rolling_back);
      !written && write == RecordWrite::kRequired) {
    return written;
  }
  if (Status restored = installer_.Restore(rolling_back.backup_path); !restored) {
    (void)ClearInstallRecord(state_);
    return Fail("rollback failed: " + restored.error().message());
  }
  restart();
  (void)ClearInstallRecord(state_);
  return {};
}

void Runner::ReportOnItsOwn(const StatusReport& status) {
  const auto [report_ctx, end_report] =
      Context::WithTimeout(Context::Background(), settings_.panel_timeout);
  const CancelOnExit end_report_on_exit(end_report);
  Report(report_ctx, status);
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
      cycle_reason_ = "already_installed";
      installed_now_ = {target, *installed};
      Report(ctx, same);
      return Status();
    }
  }

  // An operator's hold counts whatever runtime.failed_release_hold says; without that setting an
  // unreadable file holds nothing back.
  const std::chrono::nanoseconds hold = settings_.failed_release_hold;
  Result<std::vector<HeldRelease>> held = ReadHeldReleases(state_);
  if (!held) {
    if (hold <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return ReportFailed(ctx, "check_failed", current, target, held.error());
  }
  const auto now = std::chrono::system_clock::now();
  std::optional<HeldRelease> found = FindHeld(*held, target, offered, hold, now);
  if (found && found->by_operator) {
    return ReportFailed(
        ctx, "held", current, target,
        Error("release " + target + " (sha256 " + found->sha256 +
              ") was rolled back by the operator at " + FormatUTC(found->failed_at) +
              "; held until `unhold " + (found->version.empty() ? found->sha256 : target) + "`"));
  }
  if (found) {
    const auto until =
        found->failed_at + std::chrono::duration_cast<std::chrono::system_clock::duration>(hold);
    return ReportFailed(ctx, "held", current, target,
                        Error("release " + target + " (sha256 " + found->sha256 +
                              ") failed here at " + FormatUTC(found->failed_at) + "; held until " +
                              FormatUTC(until) + " (runtime.failed_release_hold)"));
  }
  return std::nullopt;
}

void Runner::HoldRelease(const std::string& version, const std::string& sha256) {
  const std::chrono::nanoseconds hold = settings_.failed_release_hold;
  if (hold <= std::chrono::nanoseconds::zero() || sha256.empty()) return;
  const HeldRelease failed{version, sha256, std::chrono::system_clock::now()};
  if (Status recorded = RecordFailedRelease(state_, failed, hold); !recorded) {
    logger_.Warn("failed release not put on hold",
                 {{"version", version}, {"error", recorded.error()}});
  }
}

namespace {

// Whether `staged` was fetched for the release `action` offers. The offer's version and SHA-256
// name its bytes; the URL does not, since a panel may sign it anew for every check. Only an offer
// without a SHA-256 has nothing but its URL to say which bytes it means.
bool StagedForOffer(const StagedRelease& staged, const UpdateAction& action) {
  const std::string_view offered = TrimSpace(action.sha256);
  if (staged.version != action.version ||
      !ascii::EqualFold(TrimSpace(staged.offered_sha256), offered)) {
    return false;
  }
  return !offered.empty() || staged.download_url == action.download_url;
}

}  // namespace

std::optional<updater::Download> Runner::TakeStaged(const Context& ctx,
                                                    const UpdateAction& action) {
  Result<std::optional<StagedRelease>> found = ReadStagedRelease(state_);
  if (!found || !*found) return std::nullopt;
  const StagedRelease& staged = **found;
  if (!StagedForOffer(staged, action)) return std::nullopt;
  // The file must still hold the bytes that were verified; anything else is fetched again.
  Result<updater::Download> reopened = installer_.OpenStaged(ctx, action);
  if (!reopened || !ascii::EqualFold(reopened->digest, staged.sha256)) {
    // A stop while the file is hashed says nothing of the file: the record stays for the next
    // cycle, and this one ends at its download, which the stop cuts short.
    if (!ctx.Done()) (void)ClearStagedRelease(state_);
    return std::nullopt;
  }
  return std::move(*reopened);
}

void Runner::RecordStaged(const UpdateAction& action, const std::string& digest) {
  StagedRelease staged{action.version, digest, std::string(TrimSpace(action.sha256)),
                       action.download_url, std::chrono::system_clock::now()};
  // A release staged before keeps the time it was first staged.
  if (Result<std::optional<StagedRelease>> before = ReadStagedRelease(state_);
      before && *before && (*before)->version == staged.version &&
      (*before)->sha256 == staged.sha256) {
    staged.staged_at = (*before)->staged_at;
  }
  if (Status written = WriteStagedRelease(state_, staged); !written) {
    logger_.Warn("staged release not recorded", {{"error", written.error()}});
  }
}

Status Runner::KeepForWindow(const Context& ctx, const std::string& current,
                             const UpdateAction& action, const std::string& digest) {
  RecordStaged(action, digest);
  const auto now = now_();
  const UpdateWindows& windows = settings_.update_window;
  std::string when = "when an update window opens";
  if (const std::optional<SystemTime> opening = windows.NextOpening(now)) {
    when = "when the update window opens at " + FormatUTC(*opening) + " (" +
           windows.FormatLocal(*opening) + ")";
  }
  cycle_reason_ = "outside_window";
  StatusReport deferred = Stage("no_update", current, action.version, digest);
  deferred.detail = "release " + action.version + " is staged; it will be installed " + when;
  Report(ctx, deferred);
  return {};
}

}  // namespace kolvo::updater
