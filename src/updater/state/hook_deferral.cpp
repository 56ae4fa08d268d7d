/*
 * Keeps one deferral record as a JSON object in the state directory: RecordHookDeferral keeps or
 * restarts it, ReadHookDeferral returns it, ClearHookDeferral removes it.
 */
#include "updater/state/hook_deferral.h"

#include "base/ascii.h"
#include "base/json.h"

namespace kolvo::updater {
namespace {

constexpr size_t kMaxDeferralSize = 4096;

}  // namespace

std::optional<HookDeferral> ReadHookDeferral(const StateDir& state) {
  auto text = state.Read(kHookDeferralName, kMaxDeferralSize);
  // A read error, a missing file, damaged JSON, a refused stamp or an empty digest all give
  // nothing rather than an error, so the count starts over.
  if (!text || !*text) return std::nullopt;
  HookDeferral deferral;
  int64_t since_ms = -1;
  json::Fields fields;
  fields.String("version", &deferral.version)
      .String("sha256", &deferral.sha256)
      .Int64("since_unix_ms", &since_ms);
  if (!json::ReadObject(**text, fields) || !FromUnixMillis(since_ms) || deferral.sha256.empty()) {
    return std::nullopt;
  }
  deferral.since = *FromUnixMillis(since_ms);
  return deferral;
}

Result<HookDeferral> RecordHookDeferral(const StateDir& state, const std::string& version,
                                        const std::string& sha256,
                                        std::chrono::system_clock::time_point now) {
  if (std::optional<HookDeferral> found = ReadHookDeferral(state);
      found && found->version == version && ascii::EqualFold(found->sha256, sha256) &&
      found->since <= now) {
    return *found;
  }
  // Stored lower-case; the comparison above ignores case.
  const HookDeferral fresh{version, ascii::ToLower(sha256), now};
  const int64_t since_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .String("version", fresh.version)
                               .String("sha256", fresh.sha256)
                               .Int64("since_unix_ms", since_ms)
                               .Finish() +
                           "\n";
  if (Status written = state.Write(kHookDeferralName, text); !written) {
    return Fail(std::move(written.error()));
  }
  // Returned only once the write succeeded.
  return fresh;
}

Status ClearHookDeferral(const StateDir& state) {
  return state.Remove(kHookDeferralName);
}

}  // namespace kolvo::updater
