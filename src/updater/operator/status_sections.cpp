/*
 * Turns a gathered HostStatus into eighteen sections, each built by one function that adds text
 * lines and JSON members side by side. DescribeHostStatus runs those functions in kSections order
 * for the text, and JSONMembers flattens their members and reorders them by kJSONOrder for the
 * JSON object. A member's value is already JSON text, so helpers such as Quoted, StringArray and
 * TimeOrNull produce quoted strings, arrays or the literal null, while text lines use plain
 * strings and "" for a missing time. Every section but Progress always adds its JSON members, with
 * null where its record is missing; Progress adds nothing without a download.
 */
#include "updater/operator/status_sections.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "updater/state/held_releases.h"

namespace kolvo::updater {
namespace {

using json::ObjectWriter;

// Nested values are written compact; only the outer object, built by HostStatusJSON, is indented.
ObjectWriter Compact() {
  return ObjectWriter(ObjectWriter::Layout::kCompact);
}

// The value as a JSON string literal, escaped by json::AppendQuoted, for members whose value must
// be JSON text rather than raw characters.
std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// Each string is quoted first because json::ArrayText joins element texts that must already be
// JSON.
std::string StringArray(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  for (const std::string& text : texts)
    quoted.push_back(Quoted(text));
  return json::ArrayText(quoted);
}

// JSON form of an optional time: the quoted UTC text, or the bare literal null when unset.
std::string TimeOrNull(const std::optional<SystemTime>& time) {
  return time ? Quoted(FormatUTC(*time)) : "null";
}

// Text form of the same: an unset time becomes an empty string, so the line simply starts without
// it.
std::string Time(const std::optional<SystemTime>& time) {
  return time ? FormatUTC(*time) : "";
}

// Keeps the first 12 characters for text lines; a 64-character hex digest shows as its first 12,
// and a shorter string passes unchanged.
std::string ShortSha(const std::string& sha) {
  return sha.size() > 12 ? sha.substr(0, 12) : sha;
}

// A state whose installed digest is empty counts as no record, even when it carries a version or a
// time.
bool InstalledOnRecord(const HostStatus& s) {
  return s.state && !s.state->installed_sha256.empty();
}

StatusSection Updater(const HostStatus& s) {
  return StatusSection()
      .Line("updater", s.updater_version)
      .Member("updater_version", Quoted(s.updater_version));
}

// The text shows either the error or the file details; the JSON always carries path and error, and
// the file details too when there was no error or an owner was still read.
StatusSection Binary(const HostStatus& s) {
  const BinaryStatus& b = s.binary;
  StatusSection out;
  out.Line("binary", b.path);
  if (!b.error.empty()) {
    out.Line("  error", b.error);
  } else {
    out.Line("  file", std::to_string(b.size) + " bytes, " + b.owner + ":" + b.group + " " +
                           fs::ModeText(b.mode) + ", modified " + Time(b.modified));
    out.Line("  sha256", b.sha256);
  }
  ObjectWriter json = Compact();
  json.String("path", b.path).String("error", b.error);
  // A digest that failed on a file that could be looked at: what was seen of the file stays.
  if (b.error.empty() || !b.owner.empty()) {
    json.Int64("size", static_cast<int64_t>(b.size))
        .String("sha256", b.sha256)
        .String("owner", b.owner)
        .String("group", b.group)
        .String("mode", fs::ModeText(b.mode))
        .Raw("modified", TimeOrNull(b.modified));
  }
  // matches_installed is true or false only when both digests are known; no record, or a binary
  // digest that could not be taken, gives null rather than false.
  if (InstalledOnRecord(s) && !b.sha256.empty()) {
    json.Bool("matches_installed", b.sha256 == s.state->installed_sha256);
  } else {
    json.Null("matches_installed");
  }
  return out.Member("binary", json.Finish());
}

// The comparison with the binary is added only when the binary's digest is known; an unrecorded
// version shows as "?".
StatusSection Installed(const HostStatus& s) {
  StatusSection out;
  if (!InstalledOnRecord(s)) {
    return out.Line("  installed", "unknown: no release installed by this updater on record")
        .Member("installed", "null");
  }
  const CycleState& st = *s.state;
  std::string text =
      (st.installed_version.empty() ? "?" : st.installed_version) + " at " + Time(st.installed_at);
  if (!s.binary.sha256.empty()) {
    // When the digests differ the text ends with " (the binary changed since: was " and the first
    // 12 characters of the recorded digest.
    text += s.binary.sha256 == st.installed_sha256
                ? " (the binary is that release)"
                : " (the binary changed since: was " + ShortSha(st.installed_sha256) + ")";
  }
  return out.Line("  installed", text)
      .Member("installed", Compact()
                               .String("version", st.installed_version)
                               .String("sha256", st.installed_sha256)
                               .Raw("at", TimeOrNull(st.installed_at))
                               .Finish());
}

// Text lines appear only for fields that are set, but all three JSON members are always written,
// with empty values standing for nothing.
StatusSection StateDirectory(const HostStatus& s) {
  StatusSection out;
  if (!s.state_dir.empty()) out.Line("state dir", s.state_dir);
  if (!s.state_dir_problem.empty()) out.Line("  error", s.state_dir_problem);
  if (!s.old_layout_files.empty()) {
    // Items then puts each file on its own indented line under this one.
    out.Line("  old layout", std::to_string(s.old_layout_files.size()) +
                                 " file(s) in paths.work_dir, moved here by the next cycle:")
        .Items(s.old_layout_files);
  }
  return out.Member("state_dir", Quoted(s.state_dir))
      .Member("state_dir_error", Quoted(s.state_dir_problem))
      .Member("old_layout_files", StringArray(s.old_layout_files));
}

StatusSection StateError(const HostStatus& s) {
  StatusSection out;
  // The line appears only with an error; the member is always written, as "" when there is none.
  if (!s.state_error.empty()) out.Line("state", s.state_error + " (the next cycle rewrites it)");
  return out.Member("state_error", Quoted(s.state_error));
}

// A cycle counts only once it has an end time, so a state holding just a start time still shows
// "none on record" and a null member.
StatusSection LastCycle(const HostStatus& s) {
  StatusSection out;
  if (!s.state || !s.state->last_cycle_ended) {
    return out.Line("last cycle", "none on record").Member("last_cycle", "null");
  }
  const CycleState& st = *s.state;
  out.Line("last cycle", Time(st.last_cycle_ended) + "  " + st.last_cycle_result + " (" +
                             st.last_cycle_reason + ")");
  if (!st.last_cycle_error.empty()) out.Line("  error", st.last_cycle_error);
  return out.Member("last_cycle", Compact()
                                      .Raw("started", TimeOrNull(st.last_cycle_started))
                                      .Raw("ended", TimeOrNull(st.last_cycle_ended))
                                      .String("result", st.last_cycle_result)
                                      .String("reason", st.last_cycle_reason)
                                      .String("error", st.last_cycle_error)
                                      .Finish());
}

// Without a recorded wait there is no text line at all, only a null member.
StatusSection HealthWait(const HostStatus& s) {
  StatusSection out;
  if (!s.state || !s.state->last_health_wait_at) return out.Member("last_health_wait", "null");
  const CycleState& st = *s.state;
  return out
      .Line("health wait", Time(st.last_health_wait_at) + "  " +
                               std::to_string(st.last_health_probes) +
                               " probe(s), the last: " + st.last_health_answer)
      .Member("last_health_wait", Compact()
                                      .Raw("ended", TimeOrNull(st.last_health_wait_at))
                                      .Int64("probes", st.last_health_probes)
                                      .String("last_answer", st.last_health_answer)
                                      .Finish());
}

// A null member when nothing was recorded; otherwise the text shows each of problems, load time
// and refusal only when present, while the JSON object always has all five keys.
StatusSection Configuration(const HostStatus& s) {
  StatusSection out;
  if (!s.config_problems) return out.Member("config_problems", "null");
  const ConfigProblems& found = *s.config_problems;
  if (!found.problems.empty()) {
    out.Line("configuration", std::to_string(found.problems.size()) +
                                  " problem(s) found by run at " + FormatUTC(found.checked_at) +
                                  " (kolvo-node-updater check-config)")
        .Items(found.problems);
  }
  if (found.loaded_at) out.Line("config loaded", FormatUTC(*found.loaded_at) + " by run");
  if (!found.refused.empty()) {
    // The refusal time is put in front only when it is known; the refusal itself follows as an
    // indented item.
    out.Line("config refused",
             (found.refused_at ? FormatUTC(*found.refused_at) + ": " : std::string()) +
                 "the file on disk is not in force (kolvo-node-updater check-config)")
        .Items({found.refused});
  }
  return out.Member("config_problems", Compact()
                                           .String("checked_at", FormatUTC(found.checked_at))
                                           .Raw("problems", StringArray(found.problems))
                                           .Raw("loaded_at", TimeOrNull(found.loaded_at))
                                           .String("refused", found.refused)
                                           .Raw("refused_at", TimeOrNull(found.refused_at))
                                           .Finish());
}

// What an install hook came to the last time it ran: "passed: exit status 0", ...
StatusSection Hook(const HostStatus& s, const char* label, const char* key,
                   std::optional<SystemTime> CycleState::*at, std::string CycleState::*result) {
  StatusSection out;
  // at and result are pointers to CycleState members, so one body serves both hooks; a hook counts
  // as recorded only when its time is set, and its result is then shown even if empty.
  if (!s.state || !((*s.state).*at)) return out.Member(key, "null");
  const CycleState& st = *s.state;
  return out.Line(label, Time(st.*at) + "  " + st.*result)
      .Member(key,
              Compact().Raw("ended", TimeOrNull(st.*at)).String("result", st.*result).Finish());
}

StatusSection PreInstall(const HostStatus& s) {
  return Hook(s, "pre_install", "last_pre_install", &CycleState::last_pre_install_at,
              &CycleState::last_pre_install);
}

StatusSection PostInstall(const HostStatus& s) {
  return Hook(s, "post_install", "last_post_install", &CycleState::last_post_install_at,
              &CycleState::last_post_install);
}

// Three outcomes: the pid when a running cycle was seen, "unknown" with the reason when
// running_unseen explains why it could not be told, otherwise "no cycle". running_pid goes out as
// a bare JSON number.
StatusSection Running(const HostStatus& s) {
  return StatusSection()
      .Line("running now", s.running_pid ? "a cycle, in pid " + std::to_string(*s.running_pid)
                           : s.running_unseen.empty() ? std::string("no cycle")
                                                      : "unknown: " + s.running_unseen)
      .Member("running_pid", s.running_pid ? std::to_string(*s.running_pid) : "null")
      .Member("running_unseen", Quoted(s.running_unseen));
}

// Only while a cycle downloads: nothing at all otherwise, so that the output is as it was.
StatusSection Progress(const HostStatus& s) {
  StatusSection out;
  if (!s.progress) return out;
  const ProgressRecord& p = *s.progress;
  ObjectWriter json = Compact();
  json.String("version", p.version).Int64("bytes_done", static_cast<int64_t>(p.progress.done));
  // An unknown total becomes null rather than zero, so a reader can tell an unknown size from an
  // empty one.
  if (p.progress.total) {
    json.Int64("bytes_total", static_cast<int64_t>(*p.progress.total));
  } else {
    json.Null("bytes_total");
  }
  json.Int64("bytes_per_second", static_cast<int64_t>(p.progress.bytes_per_second))
      .Raw("at", TimeOrNull(p.at));
  return out
      .Line("progress", "downloading " + p.version + ": " + FormatTransfer(p.progress) + " (at " +
                            FormatUTC(p.at) + ")")
      .Member("progress", json.Finish());
}

StatusSection NextCycle(const HostStatus& s) {
  // The next cycle comes only from the cycle state; without one the member is null and no line is
  // shown.
  const std::optional<SystemTime> next = s.state ? s.state->next_cycle : std::nullopt;
  StatusSection out;
  if (next) out.Line("next cycle", FormatUTC(*next));
  return out.Member("next_cycle", TimeOrNull(next));
}

StatusSection Held(const HostStatus& s) {
  StatusSection out;
  out.Line("held", s.held.empty() ? "nothing" : std::to_string(s.held.size()) + " release(s)");
  std::vector<std::string> json;
  for (const HeldStatus& h : s.held) {
    // A release held by its digest alone: its version was not known here.
    const std::string& name = h.version.empty() ? h.sha256 : h.version;
    // A timed hold shows its end; an open-ended one shows "unhold" followed by the name, for
    // example "unhold 1.4.2", or the digest when the version is empty.
    out.Line("  " + (h.version.empty() ? "(any version)" : h.version),
             ShortSha(h.sha256) + "  since " + FormatUTC(h.since) + "  until " +
                 (h.until ? FormatUTC(*h.until) : "unhold " + name) + "  " + h.why);
    // Each hold also becomes one compact object in the held array, in the same order as its text
    // line.
    json.push_back(Compact()
                       .String("version", h.version)
                       .String("sha256", h.sha256)
                       .String("since", FormatUTC(h.since))
                       .Raw("until", TimeOrNull(h.until))
                       .String("why", h.why)
                       .Finish());
  }
  return out.Member("held", json::ArrayText(json));
}

// A record of the state directory in the JSON: what it says (null without one), and beside it why
// it could not be read.
template <typename Record>
StatusSection& RecordMembers(StatusSection& out, const std::string& key,
                             const std::optional<Record>& record,
                             std::string (*json)(const Record&), const std::string& error) {
  // Always two members: the key with the record's JSON or null, and key + "_error" with the error
  // as a string, for example install_record and install_record_error.
  return out.Member(key, record ? json(*record) : "null").Member(key + "_error", Quoted(error));
}

std::string InstallRecordJSON(const InstallRecord& record) {
  return Compact()
      .String("phase", record.phase)
      .String("target_version", record.target_version)
      .String("sha256", record.sha256)
      .String("backup_path", record.backup_path)
      .Finish();
}

// An error takes precedence over the record; a present record is shown as its phase and target
// version.
std::string InstallRecordText(const HostStatus& s) {
  if (!s.install_record_error.empty()) return s.install_record_error;
  if (!s.install_record) return "none";
  return s.install_record->phase + " " + s.install_record->target_version +
         " (unfinished: the next cycle finishes it)";
}

StatusSection InstallRecordEntry(const HostStatus& s) {
  StatusSection out;
  out.Line("install record", InstallRecordText(s));
  return RecordMembers(out, "install_record", s.install_record, &InstallRecordJSON,
                       s.install_record_error);
}

// Checked in order: error, open, closed with no known next opening, closed with one; the last
// shows the UTC and local times together.
std::string WindowNow(const WindowStatus& w) {
  if (!w.error.empty()) return "unknown: " + w.error;
  if (w.open) return "open";
  if (!w.next_opening) return "closed";
  return "closed; opens " + FormatUTC(*w.next_opening) + " (" + w.next_opening_local + ")";
}

StatusSection UpdateWindow(const HostStatus& s) {
  StatusSection out;
  if (!s.update_window) return out.Member("update_window", "null");
  const WindowStatus& w = *s.update_window;
  std::string windows;
  // Joined with ", "; the zone, when known, follows in parentheses on the text line.
  for (const std::string& text : w.windows)
    windows += (windows.empty() ? "" : ", ") + text;
  return out.Line("update window", WindowNow(w))
      .Line("  windows", w.zone.empty() ? windows : windows + " (" + w.zone + ")")
      .Member("update_window", Compact()
                                   .Bool("open", w.open)
                                   .Raw("next_opening", TimeOrNull(w.next_opening))
                                   .Raw("missed_opening", TimeOrNull(w.missed))
                                   .String("zone", w.zone)
                                   .Raw("windows", StringArray(w.windows))
                                   .String("error", w.error)
                                   .Finish());
}

std::string StagedJSON(const StagedRelease& staged) {
  return Compact()
      .String("version", staged.version)
      .String("sha256", staged.sha256)
      .String("staged_at", FormatUTC(staged.staged_at))
      .Finish();
}

StatusSection Staged(const HostStatus& s) {
  const std::optional<StagedRelease>& staged = s.staged;
  StatusSection out;
  // An error replaces the staged line; the missed-window note appears only with a staged release
  // and a recorded missed opening.
  if (!s.staged_error.empty()) {
    out.Line("staged", s.staged_error);
  } else if (staged) {
    out.Line("staged", staged->version + " (" + ShortSha(staged->sha256) + ") since " +
                           FormatUTC(staged->staged_at) +
                           ": installed by the first cycle in a window");
    if (s.update_window && s.update_window->missed) {
      out.Line("  missed", "the window that opened " + FormatUTC(*s.update_window->missed) + " (" +
                               s.update_window->missed_local +
                               ") closed before a cycle could install it: it waits for the "
                               "next opening");
    }
  }
  // The JSON members are written whatever the text showed, through RecordMembers.
  return RecordMembers(out, "staged_release", staged, &StagedJSON, s.staged_error);
}

// Each backup gives one text line labelled with its file name and one JSON object; holds_version
// is null, not "", when a backup holds nothing.
StatusSection Backups(const HostStatus& s) {
  StatusSection out;
  out.Line("backups",
           s.backups.empty() ? "none" : std::to_string(s.backups.size()) + ", newest first");
  std::vector<std::string> json;
  for (const BackupStatus& backup : s.backups) {
    out.Line("  " + backup.file, std::to_string(backup.size) + " bytes, " +
                                     (backup.holds.empty() ? "" : "holds " + backup.holds + ", ") +
                                     "replaced by " + backup.version);
    json.push_back(Compact()
                       .String("file", backup.file)
                       .String("version", backup.version)
                       .Int64("size", static_cast<int64_t>(backup.size))
                       .Raw("made", TimeOrNull(backup.made))
                       .Raw("holds_version", backup.holds.empty() ? "null" : Quoted(backup.holds))
                       .Finish());
  }
  // Leftovers get text lines here and only a plain string array in the JSON.
  for (const std::string& leftover : s.leftovers)
    out.Line("  leftover", leftover + " (half-written; the next cycle removes it)");
  return out.Member("backups", json::ArrayText(json)).Member("leftovers", StringArray(s.leftovers));
}

// The text's order: what is installed, what the updater did and does, what waits.
constexpr std::array kSections = {
    &Updater,    &Binary,        &Installed,          &StateDirectory, &StateError, &LastCycle,
    &HealthWait, &Configuration, &PreInstall,         &PostInstall,    &Running,    &Progress,
    &NextCycle,  &Held,          &InstallRecordEntry, &UpdateWindow,   &Staged,     &Backups,
};

// The JSON object's order, as it has been since each key came.
constexpr std::array<std::string_view, 23> kJSONOrder = {
    "updater_version",   "binary",
    "installed",         "last_cycle",
    "last_health_wait",  "last_pre_install",
    "last_post_install", "state_error",
    "state_dir",         "state_dir_error",
    "old_layout_files",  "config_problems",
    "running_pid",       "running_unseen",
    "next_cycle",        "held",
    "install_record",    "install_record_error",
    "backups",           "update_window",
    "staged_release",    "staged_release_error",
    "leftovers",
};

}  // namespace

// Calls every section function in kSections order, which is the text's order; JSONMembers reorders
// the members afterwards.
std::vector<StatusSection> DescribeHostStatus(const HostStatus& status) {
  std::vector<StatusSection> sections;
  for (const auto& section : kSections)
    sections.push_back(section(status));
  return sections;
}

std::vector<StatusMember> JSONMembers(const std::vector<StatusSection>& sections) {
  std::vector<StatusMember> members;
  for (const StatusSection& section : sections)
    members.insert(members.end(), section.members.begin(), section.members.end());
  // Each member's place in the JSON order, and for keys outside it their order of arrival; a
  // plain sort on both keeps the members of one place in the order they came.
  std::vector<std::pair<std::ptrdiff_t, size_t>> order;
  for (size_t i = 0; i < members.size(); ++i) {
    // find returns end for an unlisted key, so its place is 23, after every listed key, and ties
    // break on the arrival index i. Example: "binary", "progress", "updater_version" at i 0, 1, 2
    // give pairs (1,0), (23,1), (0,2), sorted to updater_version, binary, progress.
    order.emplace_back(
        std::find(kJSONOrder.begin(), kJSONOrder.end(), members[i].key) - kJSONOrder.begin(), i);
  }
  std::sort(order.begin(), order.end());
  std::vector<StatusMember> sorted;
  sorted.reserve(members.size());
  for (const auto& [place, i] : order)
    sorted.push_back(std::move(members[i]));
  return sorted;
}

}  // namespace kolvo::updater
