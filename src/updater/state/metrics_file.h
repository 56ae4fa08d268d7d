#pragma once
// The updater's figures as a Prometheus text file for node_exporter's textfile collector: what
// an operator alerts on (cycles failing, a node that has not succeeded for a day, a release held
// back) without reading logs. The file is replaced whole after every cycle.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolvo::updater {

// How cycles ended, as the panel hears it in the last report of the cycle.
inline constexpr std::array<std::string_view, 4> kCycleResults = {"healthy", "no_update", "failed",
                                                                  "rolled_back"};

// What came of an install hook's run, as the metrics name it.
inline constexpr std::array<std::string_view, 3> kHookOutcomes = {"passed", "deferred", "failed"};

struct CycleFigures {
  std::chrono::system_clock::time_point started_at;    // when the process began its work
  std::array<int64_t, kCycleResults.size()> cycles{};  // indexed like kCycleResults
  std::string last_result;  // one of kCycleResults; empty before the first cycle
  std::optional<std::chrono::system_clock::time_point> last_cycle_end;
  std::optional<std::chrono::system_clock::time_point> last_success;  // healthy or no_update
  std::optional<std::chrono::system_clock::time_point> last_install;  // ended healthy
  std::optional<uint64_t> last_download_bytes;
  std::optional<std::chrono::nanoseconds> last_download_duration;
  std::string offered_version;                 // as the panel sent it; empty: it offered none
  std::string last_reason;                     // why the last cycle ended as it did (kCycleReasons)
  std::chrono::nanoseconds poll_interval{0};   // runtime.poll_interval, for alert thresholds
  std::optional<int64_t> held_releases;        // releases held back now
  std::optional<bool> install_record_present;  // an install left unfinished by a killed cycle
  // Errors and warnings `run` found in its configuration and on this host at its start.
  std::optional<int64_t> config_warnings;
  // `run` only: whether the configuration file on disk was refused, another being in force.
  std::optional<bool> config_reload_failed;
  // The last run of each install hook: its outcome (one of kHookOutcomes) and when it ended.
  struct HookResult {
    std::string outcome;
    std::chrono::system_clock::time_point at;
  };
  std::optional<HookResult> last_pre_install;
  std::optional<HookResult> last_post_install;
  // With runtime.update_window: whether a window is open now, and when the next one opens.
  std::optional<bool> update_window_open;
  std::optional<std::chrono::system_clock::time_point> update_window_next_opening;

  // Counts a cycle that ended with `result` (one of kCycleResults) at `end`.
  void CountCycle(std::string_view result, std::chrono::system_clock::time_point end);
  // Takes over what another writer of the same file counted: each counter becomes the larger of
  // the two, and the times of the last success and install the later. Counters then never go
  // back when a `once` and `run` take turns at the file.
  void CarryOver(const CycleFigures& written);
};

// A label value as the text format writes it inside double quotes: backslash, double quote and
// line feed escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view value);

// The whole file: every metric with its HELP and TYPE lines, no sample time stamps.
std::string MetricsText(const CycleFigures& figures, const std::string& build_version);

// The counters and the times of the last success and install that the file at `path` holds;
// zeros and nothing for what it lacks, when it is missing or cannot be read.
CycleFigures ReadWrittenFigures(const std::string& path);

// Replaces `path` with `text`: a fresh temporary sibling (.NAME.PID.tmp, which the collector
// skips) created without following links, mode 0644, renamed over the name.
Status WriteMetricsFile(const std::string& path, const std::string& text);

}  // namespace kolvo::updater
