/*
 * Saves, loads and clears the download progress record as one indented JSON object in the state
 * directory. Reading returns nothing, never an error, for any record it cannot use. Writing omits
 * bytes_total when the total is unknown, and reading then leaves the total unset.
 */
#include "updater/state/progress_record.h"

#include "base/json.h"

namespace kolvo::updater {
namespace {

constexpr size_t kMaxRecordSize = 4096;

}  // namespace

std::optional<ProgressRecord> ReadProgressRecord(const StateDir& state) {
  auto text = state.Read(kProgressRecordName, kMaxRecordSize);
  if (!text || !*text) return std::nullopt;
  ProgressRecord record;
  // -1 marks a field the object lacked; the checks below reject it for every field but the total.
  int64_t pid = -1, done = -1, total = -1, rate = -1, at_ms = -1;
  json::Fields fields;
  fields.Int64("pid", &pid)
      .String("version", &record.version)
      .Int64("bytes_done", &done)
      .Int64("bytes_total", &total)
      .Int64("bytes_per_second", &rate)
      .Int64("at_unix_ms", &at_ms);
  // The total is not checked: a missing or negative total leaves progress.total unset instead of
  // failing the read.
  if (!json::ReadObject(**text, fields) || pid <= 0 || done < 0 || rate < 0 ||
      !FromUnixMillis(at_ms)) {
    return std::nullopt;
  }
  record.pid = static_cast<pid_t>(pid);
  record.progress.done = static_cast<uint64_t>(done);
  if (total >= 0) record.progress.total = static_cast<uint64_t>(total);
  record.progress.bytes_per_second = static_cast<uint64_t>(rate);
  // FromUnixMillis already succeeded in the check above, so dereferencing its result here is
  // sound.
  record.at = *FromUnixMillis(at_ms);
  return record;
}

Status WriteProgressRecord(const StateDir& state, const ProgressRecord& record) {
  json::ObjectWriter out(json::ObjectWriter::Layout::kIndented);
  out.Int64("pid", record.pid)
      .String("version", record.version)
      .Int64("bytes_done", static_cast<int64_t>(record.progress.done));
  // Absent when the server did not say.
  if (record.progress.total) out.Int64("bytes_total", static_cast<int64_t>(*record.progress.total));
  out.Int64("bytes_per_second", static_cast<int64_t>(record.progress.bytes_per_second))
      .Int64("at_unix_ms", UnixMillis(record.at));
  return state.Write(kProgressRecordName, out.Finish() + "\n");
}

Status ClearProgressRecord(const StateDir& state) {
  return state.Remove(kProgressRecordName);
}

}  // namespace kolvo::updater
