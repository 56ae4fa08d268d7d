/*
 * Builds the HostStatus that `status` shows from local files and system lookups. GatherHostStatus
 * fills it step by step: the installed binary's file details and digest, the cycle state, a
 * running cycle and its progress, held releases, the install record, backups with the versions
 * they hold, leftovers, the config-check record, and last the update windows with any staged
 * release. A failed read of one part is kept as that part's error text, and the rest is still
 * gathered.
 */
#include "updater/operator/host_status.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "base/fs.h"
#include "buildinfo/info.h"
#include "updater/install/installer.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/held_releases.h"
#include "updater/state/installed_digest.h"
#include "updater/state/known_releases.h"

namespace kolvo::updater {
namespace {

// Falls back to the uid as a number when the lookup fails, finds no entry, or the 4096-byte buffer
// is too small.
std::string UserName(uid_t uid) {
  std::array<char, 4096> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// Same fallback as UserName, with the gid.
std::string GroupName(gid_t gid) {
  std::array<char, 4096> buffer{};
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

SystemTime FromTimespec(const timespec& t) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

BinaryStatus ReadBinary(const std::string& path) {
  BinaryStatus out;
  out.path = path;
  // When stat fails only path and error are set; when the digest fails the stat fields stay filled
  // and error holds the digest's message.
  Result<struct stat> st = fs::Stat(path);
  if (!st) {
    out.error = st.error().message();
    return out;
  }
  out.size = static_cast<uint64_t>(st->st_size);
  out.owner = UserName(st->st_uid);
  out.group = GroupName(st->st_gid);
  // Keeps the permission bits with setuid, setgid and sticky, dropping the file type.
  out.mode = st->st_mode & 07777;
  out.modified = FromTimespec(st->st_mtim);
  InstalledDigest digest;
  if (Result<std::string> sha = digest.Of(path); sha) {
    out.sha256 = *sha;
  } else {
    out.error = sha.error().message();
  }
  return out;
}

// "20261217T100000Z" as a time.
std::optional<SystemTime> StampTime(std::string_view stamp) {
  std::tm tm{};
  const std::string text(stamp);
  // strptime must consume the whole text; timegm then reads the fields as UTC, matching the
  // stamp's trailing Z.
  const char* end = ::strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

std::vector<BackupStatus> ListBackups(const std::string& dir) {
  std::vector<BackupStatus> out;
  Result<std::vector<std::string>> names = fs::ReadDirNames(dir);
  if (!names) return out;
  // Every backup name starts with the same prefix followed by the stamp, so reverse name order
  // puts the newest first.
  std::sort(names->begin(), names->end(), std::greater<>());  // the stamp orders them by time
  // kPrefix is 11, the length of "kolvo-node-" without its terminator; the stamp is the 16
  // characters after it.
  constexpr size_t kPrefix = sizeof("kolvo-node-") - 1, kStamp = 16;
  for (const std::string& name : *names) {
    struct stat st {};
    // lstat, so a symlink with a backup's name is skipped along with directories and anything else
    // not a regular file.
    if (!IsBackupName(name) || ::lstat(fs::Join({dir, name}).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    // The version is everything after the prefix, the stamp and one separator, from index 28 on;
    // holds starts empty and GatherHostStatus fills it.
    out.push_back(BackupStatus{name, name.substr(kPrefix + kStamp + 1),
                               static_cast<uint64_t>(st.st_size),
                               StampTime(std::string_view(name).substr(kPrefix, kStamp)), ""});
  }
  return out;
}

namespace {

// The releases held now: a failed one until its hold runs out, the operator's until lifted.
std::vector<HeldStatus> HeldNow(const StateDir& state_dir, std::chrono::nanoseconds hold,
                                SystemTime now) {
  std::vector<HeldStatus> out;
  Result<std::vector<HeldRelease>> held = ReadHeldReleases(state_dir);
  if (!held) return out;
  for (const HeldRelease& release : *held) {
    // FindHeld is asked about this one release alone; a release whose hold has run out at now is
    // left out.
    if (!FindHeld({release}, release.version, release.sha256, hold, now)) continue;
    HeldStatus entry{release.version, release.sha256, release.failed_at, std::nullopt,
                     release.by_operator ? "operator" : "failed"};
    // A failed release's hold ends at failed_at plus the resolved hold; an operator hold has no
    // end.
    if (!release.by_operator) {
      entry.until = release.failed_at + std::chrono::duration_cast<SystemTime::duration>(hold);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The staged release, and the first window that came and went while it waited for one: the
// host woke too late for it (or was down), and the release waits for the next.
void GatherStaged(const UpdateWindows& windows, const StateDir& state_dir, SystemTime now,
                  HostStatus& status) {
  if (Result<std::optional<StagedRelease>> staged = ReadStagedRelease(state_dir); staged) {
    status.staged = std::move(*staged);
  } else {
    status.staged_error = staged.error().message();
  }
  // Called only after GatherWindow has set update_window; a missed window is looked for only while
  // the window is closed.
  if (status.staged && !status.update_window->open) {
    if (const std::optional<UpdateWindows::Opening> missed =
            windows.FirstClosedBetween(status.staged->staged_at, now)) {
      status.update_window->missed = missed->begin;
      status.update_window->missed_local = windows.FormatLocal(missed->begin);
    }
  }
}

// Windows that cannot be read (a host whose zone cannot be told) are shown as such: without
// them no cycle installs anything.
void GatherWindow(const Config& config, const StateDir& state_dir, SystemTime now,
                  HostStatus& status) {
  Result<UpdateWindows> parsed_windows = UpdateWindows();
  if (!config.runtime.update_window.empty()) {
    parsed_windows =
        UpdateWindows::Parse(config.runtime.update_window, config.runtime.update_window_tz);
  }
  WindowStatus window;
  window.windows = config.runtime.update_window;
  // A parse error is kept with the raw window list, and the staged release is not read.
  if (!parsed_windows) {
    window.error = parsed_windows.error().message();
    status.update_window = std::move(window);
    return;
  }
  const UpdateWindows& windows = *parsed_windows;
  // With no windows configured, update_window stays unset and the staged record is not read.
  if (!windows.configured()) return;
  window.open = windows.Inside(now);
  if (!window.open) {
    window.next_opening = windows.NextOpening(now);
    if (window.next_opening) window.next_opening_local = windows.FormatLocal(*window.next_opening);
  }
  window.zone = windows.ZoneName();
  status.update_window = std::move(window);
  // Without windows no cycle takes a staged release: a record left from before says nothing.
  GatherStaged(windows, state_dir, now, status);
}

}  // namespace

HostStatus GatherHostStatus(const Config& config) {
  HostStatus status;
  status.updater_version = buildinfo::Current().version;
  status.binary = ReadBinary(config.paths.current_binary);
  status.state_dir = config.paths.state_dir;
  status.state_dir_problem = StateDirProblem(config.paths.state_dir);
  status.old_layout_files = OldLayoutFiles(config.paths.work_dir);
  const StateDir state_dir = StateDir::ForReading(config.paths.state_dir);
  if (Result<CycleState> state = ReadCycleState(state_dir); state) {
    status.state = std::move(*state);
  } else {
    status.state_error = state.error().message();
  }
  RunningCycle running = FindRunningCycle(config.paths.current_binary);
  status.running_pid = running.pid;
  status.running_unseen = std::move(running.unseen);
  // Progress is shown only when the record's pid matches the running cycle, so a record left by an
  // earlier process is ignored.
  if (running.pid) {
    std::optional<ProgressRecord> progress = ReadProgressRecord(state_dir);
    if (progress && progress->pid == *running.pid) status.progress = std::move(progress);
  }

  // One instant is shared by the held releases and the windows, so both are judged at the same
  // time.
  const auto now = std::chrono::system_clock::now();
  status.held = HeldNow(state_dir, Resolve(config).failed_release_hold, now);
  if (Result<std::optional<InstallRecord>> record = ReadInstallRecord(state_dir); record) {
    status.install_record = std::move(*record);
  } else {
    status.install_record_error = record.error().message();
  }
  status.backups = ListBackups(config.paths.backup_dir);
  // holds comes from what the state directory recorded for each backup file.
  for (BackupStatus& backup : status.backups)
    backup.holds = BackupVersion(state_dir, backup.file);
  status.leftovers = LeftoverSiblings(config);
  status.config_problems = ReadConfigProblems(state_dir);
  GatherWindow(config, state_dir, now, status);
  return status;
}

}  // namespace kolvo::updater
