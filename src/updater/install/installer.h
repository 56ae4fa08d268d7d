#pragma once
// The room install/: moving bytes and running the service. Download with resume
// (installer_download, partial_download), release checks (release_check), backup, install and
// restore (installer_files), restart and health wait (installer_service), install hooks and their
// environment (installer_hooks, hook_environment). It may include panel/, state/ and config/.
//
// The installer: downloads and verifies releases, backs up, installs and restores the node
// binary, restarts the service and waits for it to become healthy. It never logs.

#include <sys/stat.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/transfer_progress.h"
#include "updater/config/config.h"
#include "updater/panel/action.h"

namespace kolvo::updater {

struct Download {
  std::string staging_path;
  std::string digest;  // SHA-256 of the staging file, 64 lower-case hexadecimal characters
  // The staging file as it was written and hashed, still open: the install copies from this
  // descriptor, so only the bytes that were checked can reach the installed binary, whatever
  // happens to the name meanwhile.
  fs::File file;
  std::string sha512{};  // SHA-512 of the same bytes (128 hex), only when signers are configured
  // `file` as it was when the digests were taken; see CheckUnchanged.
  std::optional<struct stat> hashed{};
};

// Notes in `download.hashed` what its open file is now, once its digests are taken.
Status MarkHashed(updater::Download& download);
// Whether the download's open file still holds the bytes that were hashed: a write through any
// name changes the held descriptor's size, modification or change time (so does a change of its
// mode, owner or links). "PATH was changed after it was verified"; no mark passes.
Status CheckContentUnchanged(const updater::Download& download);
// The same, after the staging name was checked to still name that file (its device and inode,
// not following a link): what a hook that was told the name may have done to it. "PATH was
// replaced after it was verified".
Status CheckUnchanged(const updater::Download& download);

// What the last health wait saw, for the operator: a 503 reads differently from a wrong port.
struct HealthWait {
  int probes = 0;
  std::string last_answer;  // "HTTP 503", or the connection error
};

// The release an install hook is told about, in its environment.
struct HookSubject {
  std::string target_version;  // KOLVO_TARGET_VERSION
  std::string staged_file;     // KOLVO_STAGED_FILE: the verified download
  std::string sha256;          // KOLVO_RELEASE_SHA256: its digest as computed here
};

// What came of one run of an install hook.
struct HookRun {
  enum class Outcome {
    kPassed,    // exit status 0
    kDeferred,  // pre_install's exit status 75 (EX_TEMPFAIL): not now
    kFailed,    // any other end: another status, a signal, its time limit, not started
  };
  Outcome outcome = Outcome::kPassed;
  // For the operator: "exit status 0", "exit status 75: LINE", "exit status 1: LINE",
  // "signal: killed (service.hook_timeout 5m passed): LINE", LINE the hook's last line on
  // standard error.
  std::string summary;
  std::string last_error_line;
};

// The exit status with which service.pre_install asks for the update to wait.
inline constexpr int kHookDeferExit = 75;

class Installer {
 public:
  explicit Installer(const Config& config);

  Result<updater::Download> Download(const Context& ctx, const UpdateAction& action);
  // Called, on the thread that downloads, at most once a second while a download's bytes arrive.
  void OnDownloadProgress(std::function<void(const TransferProgress&)> listener) {
    on_progress_ = std::move(listener);
  }
  // The staging file that a download of `action` left, read through again for its digests and
  // held open like a fresh download: what is installed is what was hashed now.
  Result<updater::Download> OpenStaged(const Context& ctx, const UpdateAction& action);
  Status Verify(const std::string& staging_path, const std::string& digest,
                const UpdateAction& action) const;
  // The same checks with every digest the download took, which the release signature needs.
  Status Verify(const updater::Download& download, const UpdateAction& action) const;

  // Backups and restores keep the owner, group, permission bits and file capability of what they
  // copy; an install keeps the owner and group of the binary it replaces, with mode 0755.
  Result<std::string> BackupCurrent(const UpdateAction& action);
  // Installs the verified download from its open descriptor.
  Status Install(updater::Download& release);
  // Installs whatever the staging path names now.
  Status Install(const std::string& staging_path);
  // Restores only a backup as CheckBackupPath describes it, opened as OpenBackup does.
  Status Restore(const std::string& backup_path);
  // Whether `path` names a backup as BackupCurrent makes them: a regular file (not a link) with a
  // backup's name directly inside paths.backup_dir (the path's parent as written, without "..",
  // is that directory), or nothing at all under that name (Restore then fails). For paths that
  // come from the command line or a file on disk, before anything is restored from them.
  Status CheckBackupPath(const std::string& path) const;

  // `command_started`, when given, learns whether the command was started at all (a stopped
  // context, a missing program or skip_restart start nothing). service.restart_timeout, when set,
  // bounds the command; past it the command's process group and every process still descended
  // from it are killed.
  Status Restart(const Context& ctx, const UpdateAction& action, bool* command_started = nullptr);
  // Fails with "health check timeout: CAUSE" (with a health command, "; last probe: ANSWER"
  // after it), or at once with "service.health_command could not be started on this host: ..."
  // when its program cannot be run here.
  Status WaitHealthy(const Context& ctx, const UpdateAction& action);
  // service.pre_install, when set: runs after the verification, with KOLVO_TARGET_VERSION,
  // KOLVO_CURRENT_BINARY, KOLVO_STAGED_FILE and KOLVO_RELEASE_SHA256 set, bounded by
  // service.hook_timeout (past it the hook's process group and every process still descended
  // from it are killed). Its standard output is dropped. nullopt: no hook is configured.
  std::optional<HookRun> PreInstall(const Context& ctx, const HookSubject& subject);
  // service.post_install, when set: the same, with KOLVO_RESULT = `result` (healthy or
  // rolled_back) as well. An exit status 75 is a failure like any other.
  std::optional<HookRun> PostInstall(const Context& ctx, const HookSubject& subject,
                                     std::string_view result);

  // The last health wait that probed at all, handed over once.
  std::optional<HealthWait> TakeHealthWait() { return std::exchange(health_wait_, std::nullopt); }
  // Whether the last WaitHealthy ended because service.health_command could not be started on
  // this host (not found, not executable): a fault of the host, which says nothing of the
  // release.
  bool health_command_not_started() const { return health_command_not_started_; }

 private:
  // Download with panel.download_resume: through a partial file that outlives the attempt.
  Result<updater::Download> DownloadResuming(const Context& ctx, const UpdateAction& action);
  // The backup `path` names, opened relative to paths.backup_dir (itself not a link) without
  // following a link or waiting on a FIFO; nothing when no file has that name. "PATH is not a
  // backup in DIR" (": not a regular file").
  Result<std::optional<fs::File>> OpenBackup(const std::string& path) const;
  HookRun RunHook(const Context& ctx, const std::vector<std::string>& argv,
                  const HookSubject& subject, std::string_view result, bool may_defer);

  Config config_;
  Settings settings_;
  // What the hooks and the health command do not inherit (hook_environment.h).
  std::vector<std::string> withheld_environment_;
  HttpClient health_client_;  // health probes: never through a proxy
  // Release downloads: panel.download_timeout and panel.download_stall instead of panel.timeout.
  HttpClient download_client_;
  std::optional<HealthWait> health_wait_;
  std::function<void(const TransferProgress&)> on_progress_;
  bool health_command_not_started_ = false;
};

// A text made fit for a file name: [A-Za-z0-9._-] kept, every other character one "_",
// "unknown" when nothing is left.
std::string SafeFilePart(std::string_view text);
// Whether `name` is one BackupCurrent gives: kolvo-node-YYYYMMDDThhmmssZ-VERSION, VERSION in
// [A-Za-z0-9._-], the version that was installed over it.
bool IsBackupName(std::string_view name);
// The current time in UTC as 20250102T030405Z.
std::string CompactUTCStamp();

// What a process killed while writing a backup, an install or a restore leaves behind: the
// hidden siblings of backups in paths.backup_dir (".kolvo-node-....tmp") and the ".new" and
// ".rollback" siblings of the installed binary, regular files only. Full paths.
std::vector<std::string> LeftoverSiblings(const Config& config);
// Removes them: only under the cycle lock, when no other process of ours can be writing one.
// Returns what could not be removed, one error a line.
std::vector<std::string> RemoveLeftoverSiblings(const Config& config);

}  // namespace kolvo::updater
