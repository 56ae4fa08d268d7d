#include "updater/operator/host_status.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>

#include "base/fs.h"
#include "base/json.h"
#include "buildinfo/info.h"
#include "updater/install/installer.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/held_releases.h"
#include "updater/state/installed_digest.h"

namespace kolvo::updater {
namespace {

std::string UserName(uid_t uid) {
  std::array<char, 4096> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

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
  Result<struct stat> st = fs::Stat(path);
  if (!st) {
    out.error = st.error().message();
    return out;
  }
  out.size = static_cast<uint64_t>(st->st_size);
  out.owner = UserName(st->st_uid);
  out.group = GroupName(st->st_gid);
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
  const char* end = ::strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

std::vector<BackupStatus> ListBackups(const std::string& dir) {
  std::vector<BackupStatus> out;
  Result<std::vector<std::string>> names = fs::ReadDirNames(dir);
  if (!names) return out;
  std::sort(names->begin(), names->end(), std::greater<>());  // the stamp orders them by time
  constexpr size_t kPrefix = sizeof("kolvo-node-") - 1, kStamp = 16;
  for (const std::string& name : *names) {
    struct stat st {};
    if (!IsBackupName(name) || ::lstat(fs::Join({dir, name}).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    out.push_back(BackupStatus{name, name.substr(kPrefix + kStamp + 1),
                               static_cast<uint64_t>(st.st_size),
                               StampTime(std::string_view(name).substr(kPrefix, kStamp))});
  }
  return out;
}

namespace {

std::string Time(const std::optional<SystemTime>& time) {
  return time ? FormatUTC(*time) : "";
}

// "name      value" with the value from column 17; a value that would run past column 100 goes
// on in further lines from column 17, broken at spaces only: a word longer than a line (a path, a
// URL) stays whole and runs past the edge rather than being cut.
void Line(std::string& out, std::string_view label, std::string_view value) {
  constexpr size_t kValueColumn = 16, kWidth = 100;
  std::string line(label);
  line.resize(std::max<size_t>(line.size() + 1, kValueColumn), ' ');
  size_t room = line.size() < kWidth ? kWidth - line.size() : 1;
  for (;;) {
    size_t cut = value.size();
    if (value.size() > room) {
      // Spaces that indent the value are no place to break it.
      const size_t text = std::min(value.find_first_not_of(' '), value.size());
      const size_t space = value.rfind(' ', room);
      cut = space != std::string_view::npos && space > text ? space
                                                            : value.find(' ', std::max(room, text));
      cut = std::min(cut, value.size());
    }
    std::string_view shown = value.substr(0, cut);
    while (cut < value.size() && !shown.empty() && shown.back() == ' ')
      shown.remove_suffix(1);
    out += line;
    out += shown;
    out += '\n';
    value.remove_prefix(cut);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (value.empty()) break;
    line.assign(kValueColumn, ' ');
    room = kWidth - kValueColumn;
  }
}

std::string ShortSha(const std::string& sha) {
  return sha.size() > 12 ? sha.substr(0, 12) : sha;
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

  const std::chrono::nanoseconds hold = Resolve(config).failed_release_hold;
  const auto now = std::chrono::system_clock::now();
  if (Result<std::vector<HeldRelease>> held = ReadHeldReleases(state_dir); held) {
    for (const HeldRelease& release : *held) {
      if (!FindHeld({release}, release.version, release.sha256, hold, now)) continue;
      HeldStatus entry{release.version, release.sha256, release.failed_at, std::nullopt,
                       release.by_operator ? "operator" : "failed"};
      if (!release.by_operator) {
        entry.until = release.failed_at + std::chrono::duration_cast<SystemTime::duration>(hold);
      }
      status.held.push_back(std::move(entry));
    }
  }

  if (Result<std::optional<InstallRecord>> record = ReadInstallRecord(state_dir); record) {
    status.install_record = std::move(*record);
  } else {
    status.install_record_error = record.error().message();
  }
  status.backups = ListBackups(config.paths.backup_dir);
  status.config_problems = ReadConfigProblems(state_dir);

  // Windows that cannot be read (a host whose zone cannot be told) are shown as such: without
  // them no cycle installs anything.
  Result<UpdateWindows> parsed_windows = UpdateWindows();
  if (!config.runtime.update_window.empty()) {
    parsed_windows =
        UpdateWindows::Parse(config.runtime.update_window, config.runtime.update_window_tz);
  }
  if (!parsed_windows) {
    WindowStatus window;
    window.error = parsed_windows.error().message();
    window.windows = config.runtime.update_window;
    status.update_window = std::move(window);
  } else if (const UpdateWindows& windows = *parsed_windows; windows.configured()) {
    WindowStatus window;
    window.open = windows.Inside(now);
    if (!window.open) {
      window.next_opening = windows.NextOpening(now);
      if (window.next_opening)
        window.next_opening_local = windows.FormatLocal(*window.next_opening);
    }
    window.zone = windows.ZoneName();
    window.windows = config.runtime.update_window;
    status.update_window = std::move(window);
    // Without windows no cycle takes a staged release: a record left from before says nothing.
    if (Result<std::optional<StagedRelease>> staged = ReadStagedRelease(state_dir); staged) {
      status.staged = std::move(*staged);
    } else {
      status.staged_error = staged.error().message();
    }
    // A window that came and went while the release waited for one: the host woke too late
    // for it (or was down), and the release waits for the next.
    if (status.staged && !status.update_window->open) {
      if (const std::optional<UpdateWindows::Opening> missed =
              windows.FirstClosedBetween(status.staged->staged_at, now)) {
        status.update_window->missed = missed->begin;
        status.update_window->missed_local = windows.FormatLocal(missed->begin);
      }
    }
  }
  return status;
}

std::string HostStatusText(const HostStatus& s) {
  std::string out;
  Line(out, "updater", s.updater_version);
  const BinaryStatus& b = s.binary;
  Line(out, "binary", b.path);
  if (!b.error.empty()) {
    Line(out, "  error", b.error);
  } else {
    Line(out, "  file",
         std::to_string(b.size) + " bytes, " + b.owner + ":" + b.group + " " +
             fs::ModeText(b.mode) + ", modified " + Time(b.modified));
    Line(out, "  sha256", b.sha256);
  }
  if (s.state && !s.state->installed_sha256.empty()) {
    const CycleState& st = *s.state;
    std::string installed = (st.installed_version.empty() ? "?" : st.installed_version) + " at " +
                            Time(st.installed_at);
    if (!b.sha256.empty()) {
      installed += b.sha256 == st.installed_sha256
                       ? " (the binary is that release)"
                       : " (the binary changed since: was " + ShortSha(st.installed_sha256) + ")";
    }
    Line(out, "  installed", installed);
  } else {
    Line(out, "  installed", "unknown: no release installed by this updater on record");
  }

  if (!s.state_dir.empty()) Line(out, "state dir", s.state_dir);
  if (!s.state_dir_problem.empty()) Line(out, "  error", s.state_dir_problem);
  if (!s.old_layout_files.empty()) {
    Line(out, "  old layout",
         std::to_string(s.old_layout_files.size()) +
             " file(s) in paths.work_dir, moved here by the next cycle:");
    for (const std::string& file : s.old_layout_files)
      Line(out, "", "  " + file);
  }
  if (!s.state_error.empty()) Line(out, "state", s.state_error + " (the next cycle rewrites it)");
  if (s.state && s.state->last_cycle_ended) {
    const CycleState& st = *s.state;
    Line(out, "last cycle",
         Time(st.last_cycle_ended) + "  " + st.last_cycle_result + " (" + st.last_cycle_reason +
             ")");
    if (!st.last_cycle_error.empty()) Line(out, "  error", st.last_cycle_error);
  } else {
    Line(out, "last cycle", "none on record");
  }
  if (s.state && s.state->last_health_wait_at) {
    Line(out, "health wait",
         Time(s.state->last_health_wait_at) + "  " + std::to_string(s.state->last_health_probes) +
             " probe(s), the last: " + s.state->last_health_answer);
  }
  if (s.config_problems && !s.config_problems->problems.empty()) {
    Line(out, "configuration",
         std::to_string(s.config_problems->problems.size()) + " problem(s) found by run at " +
             FormatUTC(s.config_problems->checked_at) + " (kolvo-node-updater check-config)");
    for (const std::string& problem : s.config_problems->problems)
      Line(out, "", "  " + problem);
  }
  if (s.state && s.state->last_pre_install_at) {
    Line(out, "pre_install", Time(s.state->last_pre_install_at) + "  " + s.state->last_pre_install);
  }
  if (s.state && s.state->last_post_install_at) {
    Line(out, "post_install",
         Time(s.state->last_post_install_at) + "  " + s.state->last_post_install);
  }
  Line(out, "running now",
       s.running_pid              ? "a cycle, in pid " + std::to_string(*s.running_pid)
       : s.running_unseen.empty() ? std::string("no cycle")
                                  : "unknown: " + s.running_unseen);
  if (s.state && s.state->next_cycle) Line(out, "next cycle", Time(s.state->next_cycle));

  if (s.held.empty()) {
    Line(out, "held", "nothing");
  } else {
    Line(out, "held", std::to_string(s.held.size()) + " release(s)");
    for (const HeldStatus& h : s.held) {
      // A release held by its digest alone: its version was not known here.
      const std::string& name = h.version.empty() ? h.sha256 : h.version;
      Line(out, "  " + (h.version.empty() ? "(any version)" : h.version),
           ShortSha(h.sha256) + "  since " + FormatUTC(h.since) + "  until " +
               (h.until ? FormatUTC(*h.until) : "unhold " + name) + "  " + h.why);
    }
  }

  if (!s.install_record_error.empty()) {
    Line(out, "install record", s.install_record_error);
  } else if (s.install_record) {
    Line(out, "install record",
         s.install_record->phase + " " + s.install_record->target_version +
             " (unfinished: the next cycle finishes it)");
  } else {
    Line(out, "install record", "none");
  }

  if (const std::optional<WindowStatus>& w = s.update_window) {
    std::string windows;
    for (const std::string& text : w->windows)
      windows += (windows.empty() ? "" : ", ") + text;
    if (!w->error.empty()) {
      Line(out, "update window", "unknown: " + w->error);
    } else if (w->open) {
      Line(out, "update window", "open");
    } else if (w->next_opening) {
      Line(out, "update window",
           "closed; opens " + FormatUTC(*w->next_opening) + " (" + w->next_opening_local + ")");
    } else {
      Line(out, "update window", "closed");
    }
    Line(out, "  windows", w->zone.empty() ? windows : windows + " (" + w->zone + ")");
  }
  if (!s.staged_error.empty()) {
    Line(out, "staged", s.staged_error);
  } else if (s.staged) {
    Line(out, "staged",
         s.staged->version + " (" + ShortSha(s.staged->sha256) + ") since " +
             FormatUTC(s.staged->staged_at) + ": installed by the first cycle in a window");
    if (s.update_window && s.update_window->missed) {
      Line(out, "  missed",
           "the window that opened " + FormatUTC(*s.update_window->missed) + " (" +
               s.update_window->missed_local +
               ") closed before a cycle could install it: it waits for the next opening");
    }
  }

  if (s.backups.empty()) {
    Line(out, "backups", "none");
  } else {
    Line(out, "backups", std::to_string(s.backups.size()) + ", newest first");
    for (const BackupStatus& backup : s.backups) {
      Line(out, "  " + backup.file,
           std::to_string(backup.size) + " bytes, replaced by " + backup.version);
    }
  }
  return out;
}

std::string HostStatusJSON(const HostStatus& s) {
  using json::ObjectWriter;
  const auto compact = [] { return ObjectWriter(ObjectWriter::Layout::kCompact); };
  const auto time_or_null = [](ObjectWriter& w, std::string_view key,
                               const std::optional<SystemTime>& t) -> ObjectWriter& {
    return t ? w.String(key, FormatUTC(*t)) : w.Null(key);
  };

  ObjectWriter out(ObjectWriter::Layout::kIndented);
  out.String("updater_version", s.updater_version);

  const BinaryStatus& b = s.binary;
  ObjectWriter binary = compact();
  binary.String("path", b.path).String("error", b.error);
  if (b.error.empty() || !b.owner.empty()) {
    binary.Int64("size", static_cast<int64_t>(b.size))
        .String("sha256", b.sha256)
        .String("owner", b.owner)
        .String("group", b.group)
        .String("mode", fs::ModeText(b.mode));
    time_or_null(binary, "modified", b.modified);
  }
  if (s.state && !s.state->installed_sha256.empty() && !b.sha256.empty()) {
    binary.Bool("matches_installed", b.sha256 == s.state->installed_sha256);
  } else {
    binary.Null("matches_installed");
  }
  out.Raw("binary", binary.Finish());

  if (s.state && !s.state->installed_sha256.empty()) {
    ObjectWriter installed = compact();
    installed.String("version", s.state->installed_version)
        .String("sha256", s.state->installed_sha256);
    time_or_null(installed, "at", s.state->installed_at);
    out.Raw("installed", installed.Finish());
  } else {
    out.Null("installed");
  }

  if (s.state && s.state->last_cycle_ended) {
    ObjectWriter last = compact();
    time_or_null(last, "started", s.state->last_cycle_started);
    time_or_null(last, "ended", s.state->last_cycle_ended);
    last.String("result", s.state->last_cycle_result)
        .String("reason", s.state->last_cycle_reason)
        .String("error", s.state->last_cycle_error);
    out.Raw("last_cycle", last.Finish());
  } else {
    out.Null("last_cycle");
  }
  if (s.state && s.state->last_health_wait_at) {
    ObjectWriter health = compact();
    time_or_null(health, "ended", s.state->last_health_wait_at);
    health.Int64("probes", s.state->last_health_probes)
        .String("last_answer", s.state->last_health_answer);
    out.Raw("last_health_wait", health.Finish());
  } else {
    out.Null("last_health_wait");
  }
  // What each install hook came to the last time it ran: "passed: exit status 0", ...
  for (auto [key, at, text] :
       {std::tuple{"last_pre_install", s.state ? s.state->last_pre_install_at : std::nullopt,
                   s.state ? s.state->last_pre_install : std::string()},
        std::tuple{"last_post_install", s.state ? s.state->last_post_install_at : std::nullopt,
                   s.state ? s.state->last_post_install : std::string()}}) {
    if (!at) {
      out.Null(key);
      continue;
    }
    ObjectWriter hook = compact();
    time_or_null(hook, "ended", at);
    hook.String("result", text);
    out.Raw(key, hook.Finish());
  }
  out.String("state_error", s.state_error);
  out.String("state_dir", s.state_dir).String("state_dir_error", s.state_dir_problem);
  {
    std::vector<std::string> old_files;
    for (const std::string& file : s.old_layout_files) {
      old_files.emplace_back();
      json::AppendQuoted(old_files.back(), file);
    }
    out.Raw("old_layout_files", json::ArrayText(old_files));
  }
  if (s.config_problems) {
    std::vector<std::string> problems;
    for (const std::string& problem : s.config_problems->problems) {
      problems.emplace_back();
      json::AppendQuoted(problems.back(), problem);
    }
    out.Raw("config_problems", compact()
                                   .String("checked_at", FormatUTC(s.config_problems->checked_at))
                                   .Raw("problems", json::ArrayText(problems))
                                   .Finish());
  } else {
    out.Null("config_problems");
  }
  if (s.running_pid) {
    out.Int64("running_pid", *s.running_pid);
  } else {
    out.Null("running_pid");
  }
  out.String("running_unseen", s.running_unseen);
  time_or_null(out, "next_cycle", s.state ? s.state->next_cycle : std::nullopt);

  std::vector<std::string> held;
  for (const HeldStatus& h : s.held) {
    ObjectWriter w = compact();
    w.String("version", h.version).String("sha256", h.sha256).String("since", FormatUTC(h.since));
    time_or_null(w, "until", h.until);
    held.push_back(w.String("why", h.why).Finish());
  }
  out.Raw("held", json::ArrayText(held));

  if (s.install_record) {
    out.Raw("install_record", compact()
                                  .String("phase", s.install_record->phase)
                                  .String("target_version", s.install_record->target_version)
                                  .String("sha256", s.install_record->sha256)
                                  .String("backup_path", s.install_record->backup_path)
                                  .Finish());
  } else {
    out.Null("install_record");
  }
  out.String("install_record_error", s.install_record_error);

  std::vector<std::string> backups;
  for (const BackupStatus& backup : s.backups) {
    ObjectWriter w = compact();
    w.String("file", backup.file)
        .String("version", backup.version)
        .Int64("size", static_cast<int64_t>(backup.size));
    time_or_null(w, "made", backup.made);
    backups.push_back(w.Finish());
  }
  out.Raw("backups", json::ArrayText(backups));

  if (const std::optional<WindowStatus>& w = s.update_window) {
    ObjectWriter window = compact();
    window.Bool("open", w->open);
    time_or_null(window, "next_opening", w->next_opening);
    time_or_null(window, "missed_opening", w->missed);
    std::vector<std::string> texts;
    for (const std::string& text : w->windows) {
      std::string quoted;
      json::AppendQuoted(quoted, text);
      texts.push_back(std::move(quoted));
    }
    window.String("zone", w->zone).Raw("windows", json::ArrayText(texts));
    window.String("error", w->error);
    out.Raw("update_window", window.Finish());
  } else {
    out.Null("update_window");
  }
  if (s.staged) {
    out.Raw("staged_release", compact()
                                  .String("version", s.staged->version)
                                  .String("sha256", s.staged->sha256)
                                  .String("staged_at", FormatUTC(s.staged->staged_at))
                                  .Finish());
  } else {
    out.Null("staged_release");
  }
  out.String("staged_release_error", s.staged_error);
  return out.Finish() + "\n";
}

}  // namespace kolvo::updater
