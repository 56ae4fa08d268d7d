/*
 * Reads and writes the cycle state as JSON in a StateDir, with times kept as Unix milliseconds and
 * an absent key meaning no time. WriteBusyCycle keeps a separate busy record. ReadCycleState
 * merges it into the result when it is newer than the last recorded end, so a cycle recorded as
 * busy shows as the last one without the main file being rewritten. Both files are read with a 256
 * KiB cap.
 */
#include "updater/cycle_state.h"

#include "base/json.h"

namespace kolvo::updater {
namespace {

constexpr const char* kBusyName = "busy-cycle.json";
// A few short texts and times; an error text is the largest part.
constexpr size_t kMaxStateSize = 256 * 1024;

int64_t UnixMs(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::optional<SystemTime> FromUnixMs(int64_t ms) {
  // Negative values, including the -1 left when a key is absent, map to no time, while 0 is the
  // epoch and is kept.
  if (ms < 0) return std::nullopt;
  return SystemTime(std::chrono::milliseconds(ms));
}

// A busy cycle after the last recorded one becomes the last cycle; an unreadable record of one
// is no loss.
void AddBusyCycle(const StateDir& dir, CycleState& state) {
  Result<std::optional<std::string>> text = dir.Read(kBusyName, kMaxStateSize);
  // A read error and a missing file both leave the state as it is.
  if (!text || !*text) return;
  int64_t at_ms = -1;
  std::string error;
  json::Fields fields;
  fields.Int64("at_unix_ms", &at_ms).String("error", &error);
  // Parse failures are ignored, and a missing at_unix_ms stays -1 and is dropped by FromUnixMs
  // below.
  if (!json::ReadObject(**text, fields)) return;
  const std::optional<SystemTime> at = FromUnixMs(at_ms);
  // Only a busy record strictly newer than the recorded end replaces it: with an end at 5000 ms, a
  // busy stamp of 5000 is ignored and one of 5001 is taken.
  if (!at || (state.last_cycle_ended && *state.last_cycle_ended >= *at)) return;
  // Start and end are both the busy stamp, so the busy cycle shows with no duration.
  state.last_cycle_started = at;
  state.last_cycle_ended = at;
  state.last_cycle_result = "failed";
  state.last_cycle_reason = "busy";
  state.last_cycle_error = error;
}

}  // namespace

Result<CycleState> ReadCycleState(const StateDir& dir) {
  const std::string path = dir.PathOf(kCycleStateName);
  Result<std::optional<std::string>> text = dir.Read(kCycleStateName, kMaxStateSize);
  if (!text) return Fail("state file: " + text.error().message());
  CycleState state;
  // No state file yet: the state is empty apart from any busy record.
  if (!*text) {
    AddBusyCycle(dir, state);
    return state;
  }
  int64_t installed_at = -1, started = -1, ended = -1, next = -1, health_at = -1;
  int64_t pre_install_at = -1, post_install_at = -1;
  json::Fields fields;
  fields.String("installed_version", &state.installed_version)
      .String("installed_sha256", &state.installed_sha256)
      .Int64("installed_at_unix_ms", &installed_at)
      .Int64("last_cycle_started_unix_ms", &started)
      .Int64("last_cycle_ended_unix_ms", &ended)
      .String("last_cycle_result", &state.last_cycle_result)
      .String("last_cycle_reason", &state.last_cycle_reason)
      .String("last_cycle_error", &state.last_cycle_error)
      .Int64("next_cycle_unix_ms", &next)
      .Int64("last_health_wait_unix_ms", &health_at)
      .Int64("last_health_probes", &state.last_health_probes)
      .String("last_health_answer", &state.last_health_answer)
      .Int64("last_pre_install_unix_ms", &pre_install_at)
      .String("last_pre_install", &state.last_pre_install)
      .Int64("last_post_install_unix_ms", &post_install_at)
      .String("last_post_install", &state.last_post_install);
  // A damaged main file is an error that names its path, unlike a damaged busy record, which is
  // skipped.
  if (Status read = json::ReadObject(**text, fields); !read) {
    return Fail("state file " + path + " is damaged: " + read.error().message());
  }
  state.installed_at = FromUnixMs(installed_at);
  state.last_cycle_started = FromUnixMs(started);
  state.last_cycle_ended = FromUnixMs(ended);
  state.next_cycle = FromUnixMs(next);
  state.last_health_wait_at = FromUnixMs(health_at);
  state.last_pre_install_at = FromUnixMs(pre_install_at);
  state.last_post_install_at = FromUnixMs(post_install_at);
  // The busy record is merged after the main file so that it can override the last cycle's fields.
  AddBusyCycle(dir, state);
  return state;
}

Status WriteBusyCycle(const StateDir& dir, SystemTime at, const std::string& error) {
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .Int64("at_unix_ms", UnixMs(at))
                               .String("error", error)
                               .Finish() +
                           "\n";
  return dir.Write(kBusyName, text);
}

Status WriteCycleState(const StateDir& dir, const CycleState& state) {
  json::ObjectWriter out(json::ObjectWriter::Layout::kIndented);
  out.String("installed_version", state.installed_version)
      .String("installed_sha256", state.installed_sha256);
  // Unset times are left out rather than written, and ReadCycleState reads an absent key as unset.
  if (state.installed_at) out.Int64("installed_at_unix_ms", UnixMs(*state.installed_at));
  if (state.last_cycle_started) {
    out.Int64("last_cycle_started_unix_ms", UnixMs(*state.last_cycle_started));
  }
  if (state.last_cycle_ended)
    out.Int64("last_cycle_ended_unix_ms", UnixMs(*state.last_cycle_ended));
  out.String("last_cycle_result", state.last_cycle_result)
      .String("last_cycle_reason", state.last_cycle_reason)
      .String("last_cycle_error", state.last_cycle_error);
  if (state.next_cycle) out.Int64("next_cycle_unix_ms", UnixMs(*state.next_cycle));
  // Probe count and answer are written only alongside their time, so without a time neither key is
  // stored.
  if (state.last_health_wait_at) {
    out.Int64("last_health_wait_unix_ms", UnixMs(*state.last_health_wait_at))
        .Int64("last_health_probes", state.last_health_probes)
        .String("last_health_answer", state.last_health_answer);
  }
  if (state.last_pre_install_at) {
    out.Int64("last_pre_install_unix_ms", UnixMs(*state.last_pre_install_at))
        .String("last_pre_install", state.last_pre_install);
  }
  if (state.last_post_install_at) {
    out.Int64("last_post_install_unix_ms", UnixMs(*state.last_post_install_at))
        .String("last_post_install", state.last_post_install);
  }
  return dir.Write(kCycleStateName, out.Finish() + "\n");
}

}  // namespace kolvo::updater
