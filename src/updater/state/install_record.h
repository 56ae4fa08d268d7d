#pragma once
// The record that makes the window from an install to its verdict a transaction. Before the new
// binary is renamed into place, the record says durably which release goes in over which backup;
// it is cleared once the cycle has its verdict (healthy, rolled back, or a rollback that failed),
// before the report that announces it. A record that is still there when a cycle starts means an
// earlier cycle was killed in that window: the installed binary may be an unproven release that
// nothing else remembers, and the cycle puts the backup back before it does anything else.

#include <optional>
#include <string>

#include "base/error.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

struct InstallRecord {
  // "installing"" from before the install's rename; "rolling_back" once the rollback began, when
  // the installed file may already be the backup's bytes while the service still runs the
  // release.
  std::string phase;
  // The installed binary the record protects, as ResolvedBinaryPath gives it. Records written
  // before it was kept have none: they belong to whichever binary uses the state directory.
  std::string binary;
  std::string target_version;
  std::string sha256;  // digest of the release being installed
  std::string backup_path;
};

inline constexpr const char* kPhaseInstalling = "installing";
inline constexpr const char* kPhaseRollingBack = "rolling_back";

// The record's file name in the state directory.
inline constexpr const char* kInstallRecordName = "install-record.json";

// Writes the record durably: a fresh temporary sibling, flushed, renamed, directory synced.
Status WriteInstallRecord(const StateDir& state, const InstallRecord& record);
// The record, nothing when there is none, or why it cannot be read. The file is read without
// following a link and only when it is a regular file of a record's size.
Result<std::optional<InstallRecord>> ReadInstallRecord(const StateDir& state);
// Removes the record (and a temporary sibling a kill may have left) durably; none is fine.
Status ClearInstallRecord(const StateDir& state);

}  // namespace kolvo::updater
