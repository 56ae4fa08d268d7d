/*
 * Keeps two JSON objects in a StateDir: the state file, written whole by WriteCycleState, and a
 * busy record, written only by WriteBusyCycle. ReadCycleState parses the state file, then
 * AddBusyCycle lays a newer busy record over its last-cycle fields. Both writes pass error texts
 * through WithoutURLQueries, so neither file keeps a URL's query or fragment.
 */
#include "updater/state/cycle_state.h"

#include "base/json.h"

namespace kolvo::updater {
namespace {

// Written only by a cycle that did not get the lock; nothing here removes it, so a later recorded
// end hides it instead.
constexpr const char* kBusyName = "busy-cycle.json";
// A few short texts and times; an error text is the largest part.
constexpr size_t kMaxStateSize = 256 * 1024;

}  // namespace

std::string WithoutURLQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const size_t end = text.find_first_of(" \t\n\"'<>", scheme);
    const std::string_view url = text.substr(scheme, end - scheme);
    const size_t query = url.find_first_of("?#");
    out.append(text.substr(at, scheme - at));
    out.append(url.substr(0, query));
    if (query != std::string_view::npos) out.append("?…");
    // A URL with no terminator runs to the end of the text, leaving nothing for the final append.
    at = end == std::string_view::npos ? text.size() : end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

namespace {

// A busy cycle after the last recorded one becomes the last cycle; an unreadable record of one
// is no loss.
void AddBusyCycle(const StateDir& dir, CycleState& state) {
  Result<std::optional<std::string>> text = dir.Read(kBusyName, kMaxStateSize);
  if (!text || !*text) return;
  int64_t at_ms = -1;
  std::string error;
  json::Fields fields;
  fields.Int64("at_unix_ms", &at_ms).String("error", &error);
  if (!json::ReadObject(**text, fields)) return;
  const std::optional<SystemTime> at = FromUnixMillis(at_ms);
  // A stamp FromUnixMillis refuses, or one at or before the recorded end, leaves the state as
  // read: a cycle that ended later has superseded the busy one.
  if (!at || (state.last_cycle_ended && *state.last_cycle_ended >= *at)) return;
  // Start and end become the same instant; the installed release, next cycle, health and hook
  // fields keep what the state file said.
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
  // Without a state file, a busy cycle still shows, on an otherwise empty state.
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
  if (Status read = json::ReadObject(**text, fields); !read) {
    return Fail("state file " + path + " is damaged: " + read.error().message());
  }
  // Each stamp becomes an optional through FromUnixMillis; a value it refuses leaves that time
  // empty.
  state.installed_at = FromUnixMillis(installed_at);
  state.last_cycle_started = FromUnixMillis(started);
  state.last_cycle_ended = FromUnixMillis(ended);
  state.next_cycle = FromUnixMillis(next);
  state.last_health_wait_at = FromUnixMillis(health_at);
  state.last_pre_install_at = FromUnixMillis(pre_install_at);
  state.last_post_install_at = FromUnixMillis(post_install_at);
  // Merged after parsing, so a busy record newer than the file's last end replaces its last-cycle
  // fields.
  AddBusyCycle(dir, state);
  return state;
}

Status WriteBusyCycle(const StateDir& dir, SystemTime at, const std::string& error) {
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .Int64("at_unix_ms", UnixMillis(at))
                               .String("error", WithoutURLQueries(error))
                               .Finish() +
                           "\n";
  return dir.Write(kBusyName, text);
}

Status WriteCycleState(const StateDir& dir, const CycleState& state) {
  json::ObjectWriter out(json::ObjectWriter::Layout::kIndented);
  out.String("installed_version", state.installed_version)
      .String("installed_sha256", state.installed_sha256);
  if (state.installed_at) out.Int64("installed_at_unix_ms", UnixMillis(*state.installed_at));
  if (state.last_cycle_started) {
    out.Int64("last_cycle_started_unix_ms", UnixMillis(*state.last_cycle_started));
  }
  if (state.last_cycle_ended)
    out.Int64("last_cycle_ended_unix_ms", UnixMillis(*state.last_cycle_ended));
  out.String("last_cycle_result", state.last_cycle_result)
      .String("last_cycle_reason", state.last_cycle_reason)
      .String("last_cycle_error", WithoutURLQueries(state.last_cycle_error));
  if (state.next_cycle) out.Int64("next_cycle_unix_ms", UnixMillis(*state.next_cycle));
  // Unset times are left out; the probe count and answer, like each hook's outcome, are written
  // only beside their time, so without it they are not kept.
  if (state.last_health_wait_at) {
    out.Int64("last_health_wait_unix_ms", UnixMillis(*state.last_health_wait_at))
        .Int64("last_health_probes", state.last_health_probes)
        .String("last_health_answer", state.last_health_answer);
  }
  if (state.last_pre_install_at) {
    out.Int64("last_pre_install_unix_ms", UnixMillis(*state.last_pre_install_at))
        .String("last_pre_install", state.last_pre_install);
  }
  if (state.last_post_install_at) {
    out.Int64("last_post_install_unix_ms", UnixMillis(*state.last_post_install_at))
        .String("last_post_install", state.last_post_install);
  }
  return dir.Write(kCycleStateName, out.Finish() + "\n");
}

}  // namespace kolvo::updater
