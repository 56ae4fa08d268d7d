#pragma once
// A release downloaded and verified outside the update window, kept in the work directory until
// a window opens; its record is in the state directory. The record says which offer the staging
// file answers; the first cycle inside a window that is offered the same release checks the file
// again and installs it without fetching it a second time.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

struct StagedRelease {
  std::string version;
  std::string sha256;          // of the staging file, as it was verified
  std::string offered_sha256;  // as the panel's offer named it; may be empty
  std::string download_url;
  std::chrono::system_clock::time_point staged_at;
};

// The record's file name in the state directory.
inline constexpr const char* kStagedReleaseName = "staged-release.json";

// Writes the record durably: a fresh temporary sibling, flushed, renamed, directory synced.
Status WriteStagedRelease(const StateDir& state, const StagedRelease& staged);
// The record, nothing when there is none, or why it cannot be read. The file is read without
// following a link and only when it is a regular file of a record's size.
Result<std::optional<StagedRelease>> ReadStagedRelease(const StateDir& state);
// Removes the record; none is fine. The staging file stays, like every staging file.
Status ClearStagedRelease(const StateDir& state);

}  // namespace kolvo::updater
