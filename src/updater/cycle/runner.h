#pragma once
// The room cycle/: one cycle as named phases (runner), the install hooks in it (runner_hooks),
// the rollback and the operator's rollback (operator_rollback), run's timing (service_loop), and
// once, run and rollback as the front door calls them (commands). It may include every other room.
//
// One update cycle: check, manifest, download, verify, back up, install, restart, health wait,
// with a status report at every stage and a rollback when a step after the backup fails.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "updater/config/config.h"
#include "updater/install/installer.h"
#include "updater/panel/action.h"
#include "updater/panel/client.h"
#include "updater/state/install_record.h"
#include "updater/state/installed_digest.h"
#include "updater/state/metrics_file.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

class Runner {
 public:
  Runner(Logger& logger, const Config& config);

  // One cycle, holding the cycle lock of the installed binary and the lock of the state directory
  // throughout. A cycle that finds either taken fails at once, reports nothing and counts
  // nothing: the cycle that holds it reports.
  Status RunOnce(const Context& ctx);

  // The operator's rollback: under the cycle lock, puts back the newest backup (or `to`, a backup's
  // name or path), restarts the service, waits for health, reports `rolled_back` and holds the
  // release it leaves until `unhold`. Returns what to tell the operator; an error once the backup
  // is in place says so.
  Result<std::string> RollBackByOperator(const Context& ctx, const std::string& to);

  // Writes runtime.metrics_file, when set, with the figures so far; RunOnce calls it after every
  // cycle that got the cycle lock. A failure is logged and changes nothing else.
  void WriteMetrics();
  const CycleFigures& figures() const { return figures_; }
  // What `run` found wrong with its configuration at its start, for the metrics file.
  void SetConfigWarnings(int64_t count) { figures_.config_warnings = count; }
  // Whether `run` refused the configuration file on disk and keeps an older one.
  void SetConfigReloadFailed(bool failed) { figures_.config_reload_failed = failed; }
  // `run` after a reload: the figures of the Runner of the configuration before.
  void TakeFigures(const CycleFigures& before) {
    figures_ = before;
    figures_.poll_interval = settings_.poll_interval;
  }
  // `run`'s pause after each cycle: the state file then says when the next one starts.
  void SetPauseAfterCycle(std::chrono::nanoseconds pause) {
    pause_after_cycle_ = [pause](std::chrono::system_clock::time_point) { return pause; };
  }
  // The same, for a pause that depends on when the cycle ended (an update window that opens).
  void SetPauseAfterCycle(
      std::function<std::chrono::nanoseconds(std::chrono::system_clock::time_point)> pause) {
    pause_after_cycle_ = std::move(pause);
  }

  // `run` before its first cycle (the jitter's wait): the state file says when it starts.
  void RecordNextCycle(std::chrono::system_clock::time_point at);

  // The clock the update windows are read against; the system's unless a test sets another.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now) {
    now_ = std::move(now);
  }

  // Called with a short text for each stage the cycle reaches ("checking", "downloading 1.4.2",
  // "healthy 1.4.2"), on the thread that runs the cycle.
  void OnStage(std::function<void(const std::string&)> listener) {
    on_stage_ = std::move(listener);
  }
  // While a download runs, at most once a second, the same kind of text with how far it has come
  // ("downloading 1.4.2: 52.4 MiB of 200 MiB, 31.2 MiB/s"); the stage listener hears it as well.
  // `end` is called once the download that showed any ends, however it ends.
  void OnProgress(std::function<void(const std::string&)> show, std::function<void()> end) {
    on_progress_ = std::move(show);
    on_progress_end_ = std::move(end);
  }

 private:
  // How the rollback restarts the service after the restore.
  // What made the rollback necessary; only a release that failed when it was put to the test
  // (its restart ran and failed, or its health verdict went against it) is held.
  enum class RollbackCause {
    kReleaseFailed,  // the restart ran and failed, or the health verdict went against it
    kLocalFault,     // nothing was asked of the release: the install, or starting the restart
                     // program, failed on this host
    kInterrupted,    // finishing a cycle that was killed
  };
  enum class RollbackRestart {
    kUnderCycle,  // the update's restart never ran: under the cycle's context, so that a
                  // stopped cycle restarts nothing
    kAlways,      // whatever happened to the cycle: the service may run the release
  };

  // What the operator's rollback goes from and to.
  struct OperatorRollback;
  // Under the locks, before anything changes: the operator's rollback refused while an install a
  // killed cycle left is unfinished; the backup it restores (`to`, or the newest that is not what
  // is installed), and the versions on record for what it leaves and what it restores.
  Result<OperatorRollback> PlanOperatorRollback(const std::string& to);

  // Before anything else: a record left by a cycle that was killed between its install and its
  // verdict is finished first. When the installed binary is the release it names, the backup is
  // restored, the service restarted and `rolled_back` reported; when it is the backup, the record
  // just goes; when it is neither (replaced by hand since), it is left alone, the record goes and
  // the cycle fails saying so. A record of another binary, or one whose backup path is not a
  // backup of ours, is not acted on: the cycle fails with that error.
  Status FinishInterruptedInstall(const Context& ctx, const std::string& current);
  // Counts a cycle that ended with `result` and writes the metrics file.
  void CountCycle(std::string_view result);
  // Writes the figures as they are now, without reading the file first.
  void WriteFigures();
  // The cycle under its locks, as its phases in order. Each phase that may end the cycle returns
  // how it ends (a success too: no update, a deferral, a release kept for its window), or nullopt
  // when the next phase goes on.
  Status RunLocked(const Context& ctx, const std::string& current);
  // What is offered: the check, the manifest it names, the action's word and version, an
  // installed or held release, and what the signature says of itself. Fills `offered` to go on.
  std::optional<Status> DecideOffer(const Context& ctx, const std::string& current,
                                    UpdateAction* offered);
  // The bytes: the release staged for this very offer, or else a download. Fills `release`.
  std::optional<Status> ObtainRelease(const Context& ctx, const std::string& current,
                                      const UpdateAction& action, updater::Download* release);
  // Whether the bytes may go in now: the verification, the update window, service.pre_install,
  // and the window once more after the hook.
  std::optional<Status> Admit(const Context& ctx, const std::string& current,
                              const UpdateAction& action, const updater::Download& release);
  // Backup, install record, install, restart and health wait; a failure after the backup goes
  // through the rollback. Ends with the verdict.
  Status InstallRelease(const Context& ctx, const std::string& current, const UpdateAction& action,
                        updater::Download& release);
  // The healthy verdict: the release is the installed one, the panel hears so, post_install runs.
  void ReportHealthy(const Context& ctx, const std::string& current, const UpdateAction& action,
                     const updater::Download& release);
  // Opens the state directory for this cycle (creating it when missing); an unsafe one (a link,
  // not a directory, writable by others) is refused before anything else happens. One that cannot
  // be created is no refusal: the cycle goes on without the records it cannot keep.
  Status OpenState();
  // Under the locks: the state files that an updater of the previous layout kept in the work
  // directory move into the state directory, and what a killed process of ours left half-written
  // (a backup's sibling, the binary's .new or .rollback) goes; what cannot is logged and stays.
  void SettleUnderLocks();
  // Records which version the backup just made holds, when the updater knows the installed
  // binary's version (by its digest): the backup's name says only what replaced it.
  void NoteBackupVersion(const std::string& backup_path);
  // Before a download: a release that is installed already (runtime.skip_installed) ends the
  // cycle as no_update; one that failed here within runtime.failed_release_hold ends it as
  // failed. nullopt: go on with the update.
  std::optional<Status> SkipOrHold(const Context& ctx, const std::string& current,
                                   const UpdateAction& action);
  // service.pre_install, after the verification: nullopt when the update goes on (no hook, the
  // hook agreed, or its deferrals have had service.defer_limit), otherwise how the cycle ends:
  // deferred (no_update, the staged release kept) or failed before the backup.
  std::optional<Status> PreInstall(const Context& ctx, const std::string& current,
                                   const UpdateAction& action, const updater::Download& download);
  // service.post_install after the verdict (`result`: healthy or rolled_back). Runs to its end
  // whatever happened to the cycle, within service.hook_timeout; its outcome changes nothing of
  // the cycle's and is only kept for `status` and the metrics.
  void PostInstall(const UpdateAction& action, const updater::Download& download,
                   std::string_view result);
  // Keeps what a hook's run came to, for the state file and the metrics.
  void NoteHook(std::string_view hook, std::string_view outcome, const std::string& summary);
  // With update windows: the release staged outside a window for this very offer, read and
  // hashed again from its file; nothing when there is none, or when the file no longer holds the
  // bytes that were verified (the release is then downloaded as usual).
  std::optional<updater::Download> TakeStaged(const Context& ctx, const UpdateAction& action);
  // Outside every update window, after verification: the release stays staged for the window,
  // and the panel hears no_update with when it will be installed.
  Status KeepForWindow(const Context& ctx, const std::string& current, const UpdateAction& action,
                       const std::string& digest);
  // Records the verified staging file of `action` (staged-release.json), so that the next cycle
  // offered the same release takes it instead of a download: outside an update window, or when
  // service.pre_install deferred the install. A release staged before keeps its first time.
  void RecordStaged(const UpdateAction& action, const std::string& digest);
  // Puts a release that was rolled back (or whose rollback failed) on hold; logs a failure.
  void HoldRelease(const std::string& version, const std::string& sha256);
  // Runs to its end whatever happens to the cycle: a cycle stopped during the restart or the
  // health wait must still leave the node running the binary that is on disk, and tell the panel
  // so. `recovery`: finishing a cycle that was killed. Clears the install record before the
  // report that gives the verdict.
  Status Rollback(const Context& ctx, const InstallRecord& record,
                  const std::string& current_version, const Error& cause,
                  const UpdateAction& action, RollbackRestart restart, RollbackCause why);
  // Whether a rollback stops when its "rolling back" install record cannot be written.
  enum class RecordWrite {
    kBestEffort,  // the record the cycle wrote before covers every kill until the restore
    kRequired,    // nothing covers a kill without it: the restore does not start
  };
  // What every rollback does to the binary: the install record `rolling_back` is written first,
  // since a kill from here on may leave the backup's bytes installed while the service still runs
  // the release (the next cycle must then restart it as well, whatever the file holds); then the
  // backup goes in and `restart` runs. The record goes after a failed restore ("rollback failed:
  // ..."), or once `restart` has run. A record that could not be written, when required, is the
  // error, with nothing restored.
  Status RestoreBackup(const InstallRecord& rolling_back, RecordWrite write,
                       const std::function<void()>& restart);
  void Report(const Context& ctx, const StatusReport& report);
  // A download's progress to the listeners and to the state directory's progress record.
  void ShowProgress(const std::string& version, const TransferProgress& progress);
  // The download ended: the listeners hear so and the record goes, when any progress was shown.
  void EndProgress();
  // A rollback's report, which reaches the panel even when the cycle was stopped: it has a
  // context of its own, with the panel's time limit from the moment it is sent, so that a slow
  // restore or restart before it cannot use that time up.
  void ReportOnItsOwn(const StatusReport& report);
  // Reports `failed` with the cause and hands the cause back as the cycle's error.
  // `reason`: one of kCycleReasons, for the state and metrics files.
  Status ReportFailed(const Context& ctx, std::string_view reason, const std::string& current,
                      const std::string& target, const Error& cause,
                      const std::string& digest = {});
  // A cycle that could not take a lock: one that another cycle holds is recorded as busy.
  Status Busy(const Error& error, std::chrono::system_clock::time_point started);
  // Writes the state file at the end of a cycle; a failure is logged and changes nothing else.
  void RecordCycle(std::chrono::system_clock::time_point started, const std::string& result,
                   const std::string& reason, const std::string& error);
  // Whether a release must pass a signature check.
  bool ChecksSignature() const;

  Config config_;
  Settings settings_;
  StateDir state_;  // opened again by every cycle and operator's command
  Client client_;
  Installer installer_;
  Logger& logger_;
  std::function<void(const std::string&)> on_stage_;
  std::function<void(const std::string&)> on_progress_;
  std::function<void()> on_progress_end_;
  bool progress_shown_ = false;
  std::function<std::chrono::system_clock::time_point()> now_ = [] {
    return std::chrono::system_clock::now();
  };
  InstalledDigest installed_digest_;  // per process: a restart hashes the binary once more
  CycleFigures figures_;
  std::string cycle_result_;  // the last verdict reported in this cycle
  std::string cycle_reason_;  // why the cycle ends as it does: one of kCycleReasons
  // The release this cycle installed, or found installed already.
  struct InstalledRelease {
    std::string version;
    std::string sha256;
  };
  std::optional<InstalledRelease> installed_now_;
  std::function<std::chrono::nanoseconds(std::chrono::system_clock::time_point)> pause_after_cycle_;
  // What the install hooks came to in this cycle ("passed: exit status 0"), for the state file.
  struct HookNote {
    std::chrono::system_clock::time_point at;
    std::string text;
  };
  std::optional<HookNote> pre_install_note_;
  std::optional<HookNote> post_install_note_;
};

}  // namespace kolvo::updater
