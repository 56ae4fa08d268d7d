/*
 * Renders CycleFigures as Prometheus text and reads counters back from a file written earlier.
 * MetricsText passes each metric family through the local Writer, which prefixes names with
 * kPrefix and emits HELP, TYPE and sample lines; optional figures are written only when set.
 * ReadWrittenFigures recovers just the cycle counters and the last success and install times,
 * which a caller can merge with CarryOver before the next MetricsText. WriteMetricsFile then
 * replaces the file through a per-process temporary sibling renamed over the path.
 */
#include "updater/state/metrics_file.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "base/fs.h"
#include "base/pending_file.h"
#include "base/text.h"

namespace kolvo::updater {

namespace {

// Every metric name starts with this; ReadWrittenFigures skips lines without it, which also skips
// the HELP and TYPE comment lines.
constexpr std::string_view kPrefix = "kolvo_node_updater_";

std::string Seconds(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  char buf[48];
  // Whole milliseconds split into seconds and a three-digit fraction, with no floating point:
  // 12345 ms prints as 12.345.
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
  return buf;
}

std::string Seconds(std::chrono::nanoseconds d) {
  char buf[48];
  // Durations go through double with six decimals: 1500 ms prints as 1.500000.
  std::snprintf(buf, sizeof buf, "%.6f", std::chrono::duration<double>(d).count());
  return buf;
}

class Writer {
 public:
  // Starts a metric family.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // name_ serves every sample written until the next Family call, so samples must follow their
    // own family.
    name_ = std::string(kPrefix) + std::string(name);
    out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    out_ += "# TYPE " + name_ + " " + std::string(type) + "\n";
  }
  void Sample(const std::string& value) { out_ += name_ + " " + value + "\n"; }
  void Sample(std::string_view label, std::string_view label_value, const std::string& value) {
    // Only the value is escaped; label names come from constant strings in this file.
    out_ += name_ + "{" + std::string(label) + "=\"" + EscapeLabelValue(label_value) + "\"} " +
            value + "\n";
  }
  // Moves the text out, leaving the buffer moved-from, so it is called once at the end.
  std::string Finish() { return std::move(out_); }

 private:
  std::string name_;
  std::string out_;
};

// A sample's value, whole: a number and nothing after it.
template <typename T>
bool ParseValue(std::string_view text, T& out) {
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12abc" or "12 " fails instead of reading as 12.
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

void CycleFigures::CountCycle(std::string_view result, std::chrono::system_clock::time_point end) {
  for (size_t i = 0; i < kCycleResults.size(); ++i) {
    // A result outside kCycleResults counts nothing but still becomes last_result and
    // last_cycle_end.
    if (kCycleResults[i] == result) ++cycles[i];
  }
  last_result = std::string(result);
  last_cycle_end = end;
  if (result == "healthy" || result == "no_update") last_success = end;
  if (result == "healthy") last_install = end;
}

void CycleFigures::CarryOver(const CycleFigures& written) {
  for (size_t i = 0; i < cycles.size(); ++i) {
    // Taking the larger instead of the sum keeps counts that this process wrote earlier from being
    // added a second time.
    cycles[i] = std::max(cycles[i], written.cycles[i]);
  }
  const auto later = [](auto& mine, const auto& theirs) {
    // A time from the file replaces this process's own only when it is set and this one is unset
    // or earlier.
    if (theirs && (!mine || *mine < *theirs)) mine = theirs;
  };
  later(last_success, written.last_success);
  later(last_install, written.last_install);
}

CycleFigures ReadWrittenFigures(const std::string& path) {
  CycleFigures figures;
  // Far more than the file ever holds.
  constexpr size_t kMaxSize = 256 * 1024;
  Result<std::optional<std::string>> text = fs::ReadSmallFile(path, kMaxSize);
  // A missing or unreadable file gives every counter as zero and no times.
  if (!text || !*text) return figures;
  const auto time_of =
      [](std::string_view value) -> std::optional<std::chrono::system_clock::time_point> {
    double seconds = 0;
    // A malformed or negative time counts as absent; "12.345" becomes 12.345 seconds after the
    // clock's epoch.
    if (!ParseValue(value, seconds) || seconds < 0) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
  };
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    // The value follows the last space: `cycles_total{result="healthy"} 7` splits into the name
    // `cycles_total{result="healthy"}` and the value `7`.
    const size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    if (name == "last_success_timestamp_seconds") {
      figures.last_success = time_of(value);
    } else if (name == "last_install_timestamp_seconds") {
      figures.last_install = time_of(value);
    } else {
      for (size_t i = 0; i < kCycleResults.size(); ++i) {
        // Matches the exact sample name MetricsText writes. Escaping cannot differ here, because
        // the result names hold no backslash, quote or line feed.
        if (name == "cycles_total{result=\"" + std::string(kCycleResults[i]) + "\"}") {
          int64_t count = 0;
          // A negative or unparsable count leaves that counter at zero.
          if (ParseValue(value, count) && count >= 0) figures.cycles[i] = count;
        }
      }
    }
  }
  return figures;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    // Decodes one UTF-8 sequence at a time, so the three escaped characters are recognized only as
    // whole code points, and every other code point is re-encoded by AppendUtf8.
    const auto [c, len] = DecodeRune(value);
    value.remove_prefix(len);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        AppendUtf8(out, c);
    }
  }
  return out;
}

std::string MetricsText(const CycleFigures& f, const std::string& build_version) {
  Writer w;
  w.Family("build_info", "gauge", "The updater's build version, always 1.");
  // The build version goes in a label, since the value of a gauge must be a number.
  w.Sample("version", build_version, "1");
  w.Family("start_time_seconds", "gauge", "When the updater process started, in Unix time.");
  w.Sample(Seconds(f.started_at));
  w.Family("cycles_total", "counter", "Update cycles since the updater started, by result.");
  for (size_t i = 0; i < kCycleResults.size(); ++i) {
    w.Sample("result", kCycleResults[i], std::to_string(f.cycles[i]));
  }
  // Left out before the first cycle. Afterwards there is one sample per known result with 1 on the
  // match, so a last_result outside the list gives all zeros.
  if (!f.last_result.empty()) {
    w.Family("last_cycle_result", "gauge",
             "The result of the last cycle: 1 for its result, 0 for the others.");
    for (std::string_view result : kCycleResults) {
      w.Sample("result", result, result == f.last_result ? "1" : "0");
    }
  }
  if (!f.last_reason.empty()) {
    w.Family("last_cycle_reason", "gauge",
             "Why the last cycle ended as it did, as a reason label, always 1.");
    w.Sample("reason", f.last_reason, "1");
  }
  if (f.last_cycle_end) {
    w.Family("last_cycle_end_timestamp_seconds", "gauge", "When the last cycle ended.");
    w.Sample(Seconds(*f.last_cycle_end));
  }
  if (f.last_success) {
    w.Family("last_success_timestamp_seconds", "gauge",
             "When the last cycle that ended healthy or no_update ended.");
    w.Sample(Seconds(*f.last_success));
  }
  if (f.last_install) {
    w.Family("last_install_timestamp_seconds", "gauge",
             "When the last installed release passed its health check.");
    w.Sample(Seconds(*f.last_install));
  }
  if (f.last_download_bytes) {
    w.Family("last_download_size_bytes", "gauge", "Size of the last release downloaded.");
    w.Sample(std::to_string(*f.last_download_bytes));
  }
  if (f.last_download_duration) {
    w.Family("last_download_duration_seconds", "gauge", "How long the last download took.");
    w.Sample(Seconds(*f.last_download_duration));
  }
  // The default zero interval leaves the family out.
  if (f.poll_interval > std::chrono::nanoseconds::zero()) {
    w.Family("poll_interval_seconds", "gauge", "The pause between cycles of run.");
    w.Sample(Seconds(f.poll_interval));
  }
  if (f.held_releases) {
    w.Family("held_releases", "gauge", "Releases held back now after they failed here.");
    w.Sample(std::to_string(*f.held_releases));
  }
  // Unset leaves the family out, while false still writes 0, so an alert can tell "no record" from
  // "not reported".
  if (f.install_record_present) {
    w.Family("install_record_present", "gauge",
             "1 while an install that a cycle left before its health verdict is unfinished.");
    w.Sample(*f.install_record_present ? "1" : "0");
  }
  if (f.config_reload_failed) {
    w.Family("config_reload_failed", "gauge",
             "1 while run keeps an older configuration because the file on disk was refused "
             "(kolvo-node-updater check-config says why).");
    w.Sample(*f.config_reload_failed ? "1" : "0");
  }
  if (f.config_warnings) {
    w.Family("config_warnings", "gauge",
             "Problems found in the configuration and on this host when run started "
             "(kolvo-node-updater check-config lists them).");
    w.Sample(std::to_string(*f.config_warnings));
  }
  // Pointers to the two optional hook results let one loop write both hooks' families, named for
  // example pre_install_last_result.
  const std::pair<const char*, const std::optional<CycleFigures::HookResult>*> hooks[] = {
      {"pre_install", &f.last_pre_install},
      {"post_install", &f.last_post_install},
  };
  for (const auto& [hook, result] : hooks) {
    if (!*result) continue;
    w.Family(std::string(hook) + "_last_result", "gauge",
             "The outcome of service." + std::string(hook) +
                 "'s last run: 1 for its outcome, 0 for the others.");
    for (std::string_view outcome : kHookOutcomes) {
      // An outcome outside kHookOutcomes gives all zeros.
      w.Sample("outcome", outcome, outcome == (*result)->outcome ? "1" : "0");
    }
    w.Family(std::string(hook) + "_last_run_timestamp_seconds", "gauge",
             "When service." + std::string(hook) + " last ended.");
    w.Sample(Seconds((*result)->at));
  }
  if (f.update_window_open) {
    w.Family("update_window_open", "gauge",
             "1 while an update window is open, 0 outside: releases are then only staged.");
    w.Sample(*f.update_window_open ? "1" : "0");
  }
  if (f.update_window_next_opening) {
    w.Family("update_window_next_opening_timestamp_seconds", "gauge",
             "When the next update window opens, while none is open.");
    w.Sample(Seconds(*f.update_window_next_opening));
  }
  if (!f.offered_version.empty()) {
    w.Family("offered_version_info", "gauge",
             "The version the panel offered at the last check, always 1.");
    w.Sample("version", f.offered_version, "1");
  }
  return w.Finish();
}

Status WriteMetricsFile(const std::string& path, const std::string& text) {
  // The process id keeps a `once` and a `run` that finish together from renaming each other's
  // half-written file into place.
  auto file = fs::PendingFile::Create(
      path, fs::PendingFile::HiddenSibling(path, std::to_string(::getpid())), 0644);
  if (!file) return Fail(file.error());
  // Setting the mode again after creation gives exactly 0644, since the mode passed at creation is
  // narrowed by the process umask.
  if (Status written = file->file().Chmod(0644); !written) return written;
  if (Status written = file->file().WriteAll(text); !written) return written;
  // No fsync: the file is replaced after every cycle, and a crash costs at most the last
  // figures, while a sync per poll would make every quiet poll wait for the disk.
  return file->Commit({.sync_data = false, .sync_dir = false});
}

}  // namespace kolvo::updater
