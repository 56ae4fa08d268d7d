#pragma once
// The room operator/: what operators read and ask for outside a cycle. status (host_status
// gathers, status_sections describes, status_render prints, status_report is the command),
// check-config (config_review, host_readiness), check (panel_check), unhold and version. It may
// include install/, panel/, state/ and config/.
//
// What `status` shows an operator: the installed binary, what the updater last did and why,
// whether a cycle runs now, what is held back, an unfinished install and the backups to go back
// to. Gathered from local files only, with no lock taken, so it is safe beside a running cycle.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/config/config.h"
#include "updater/operator/config_review.h"
#include "updater/state/cycle_state.h"
#include "updater/state/install_record.h"
#include "updater/state/progress_record.h"
#include "updater/state/staged_release.h"

namespace kolvo::updater {

struct BinaryStatus {
  std::string path;
  std::string error;  // why it could not be read; empty when it was
  uint64_t size = 0;
  std::string sha256;
  std::string owner;  // user and group names, or their numbers
  std::string group;
  mode_t mode = 0;
  std::optional<SystemTime> modified;
};

struct HeldStatus {
  std::string version;
  std::string sha256;
  SystemTime since;
  std::optional<SystemTime> until;  // nothing: until the operator lifts it
  std::string why;  // "failed": it failed here after its install; "operator": rolled back by hand
};

struct BackupStatus {
  std::string file;     // the name inside paths.backup_dir
  std::string version;  // the version that was installed over it (its name says so)
  uint64_t size = 0;
  std::optional<SystemTime> made;  // from the name's time stamp
  std::string holds;  // the version it holds, when the updater recorded it; empty otherwise
};

// With runtime.update_window: the windows and where the clock stands against them.
struct WindowStatus {
  bool open = false;
  std::optional<SystemTime> next_opening;  // while closed
  std::string next_opening_local;          // the same on the windows' wall clock
  // While a release is staged: the opening of the first window that closed since it was staged
  // without a cycle installing it, and the same on the windows' wall clock.
  std::optional<SystemTime> missed;
  std::string missed_local;
  std::string zone;
  std::vector<std::string> windows;
  std::string error;  // why the windows cannot be read (the host's zone unknown); empty if fine
};

struct HostStatus {
  std::string updater_version;
  BinaryStatus binary;
  std::optional<CycleState> state;
  std::string state_error;  // a state file that could not be read
  std::optional<pid_t> running_pid;
  std::string running_unseen;  // why a cycle of the service cannot be seen from here
  // How far the running cycle's download has come: only a record that cycle's process wrote.
  std::optional<ProgressRecord> progress;
  std::vector<HeldStatus> held;
  std::optional<InstallRecord> install_record;
  std::string install_record_error;
  std::vector<BackupStatus> backups;  // newest first
  // What `run` found wrong with the configuration or this host when it started (check-config).
  std::optional<ConfigProblems> config_problems;
  std::optional<WindowStatus> update_window;
  // What a killed backup, install or restore left half-written; the next cycle removes it.
  std::vector<std::string> leftovers;
  std::optional<StagedRelease> staged;  // a release verified outside a window, kept for it
  std::string staged_error;
  std::string state_dir;          // paths.state_dir
  std::string state_dir_problem;  // why the updater cannot keep its records there; empty: it can
  // State files that an updater of the previous layout left in paths.work_dir, until a cycle
  // moves them into the state directory.
  std::vector<std::string> old_layout_files;
};

HostStatus GatherHostStatus(const Config& config);

// The backups in `dir`, newest first: regular files with a backup's name.
std::vector<BackupStatus> ListBackups(const std::string& dir);

// Both forms come from DescribeHostStatus (status_sections.h), so they show the same things.
// Aligned text for a terminal, lines of at most 100 columns for the usual versions.
std::string HostStatusText(const HostStatus& status);
// One JSON object; the manual page lists its keys.
std::string HostStatusJSON(const HostStatus& status);

}  // namespace kolvo::updater
