#pragma once
// How far the running cycle's download has come, for `status`: a small file in the state
// directory, rewritten at most once a second while bytes arrive and removed when the download
// ends. It names the process that wrote it, so that a record a killed cycle left is not shown as
// the progress of the next one.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/transfer_progress.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

struct ProgressRecord {
  pid_t pid = 0;        // the cycle's process
  std::string version;  // the release being downloaded
  TransferProgress progress;
  std::chrono::system_clock::time_point at;  // when this reading was taken
};

// The file's name in the state directory.
inline constexpr const char* kProgressRecordName = "progress.json";

// The record on file; nothing when there is none or it cannot be read as ours.
std::optional<ProgressRecord> ReadProgressRecord(const StateDir& state);
// Replaces the record, durably.
Status WriteProgressRecord(const StateDir& state, const ProgressRecord& record);
Status ClearProgressRecord(const StateDir& state);

}  // namespace kolvo::updater
