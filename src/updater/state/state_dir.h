#pragma once
// The room state/: what the updater records about this host and the locks that guard it. The
// state directory's owner (state_dir), each record in it (install_record, held_releases,
// cycle_state, staged_release, hook_deferral, known_releases), the metrics file, the installed
// binary's digest and the cycle locks. It may include config/ only.
//
// The directory where the updater keeps what it knows about this host (paths.state_dir): the
// install record, held releases, the cycle state and busy marker, the staged-release record, the
// hook deferral and the configuration check's result. Downloads stay in paths.work_dir; nothing
// of this lives there, so a cycle that downloads nothing leaves the work directory as it was.
//
// A StateDir opens the directory once, without following a link, checks the opened directory
// itself, and then reads and writes its files by name relative to that descriptor: a link or
// rename planted above it later changes nothing. Files are written through the one
// write-then-rename owner (durably, readable by the updater's user only) and read with the careful
// small-file reader.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace kolvo::updater {

// The names of every state file, as the updater of the previous layout wrote them into
// paths.work_dir.
const std::vector<std::string_view>& StateFileNames();

// A time stamp of a state file ("..._unix_ms"): nothing for one before 1970 or after the year
// 9999, which no file of ours holds and which would not fit the clock's own type.
std::optional<std::chrono::system_clock::time_point> FromUnixMillis(int64_t ms);
// The other way round, for writing.
int64_t UnixMillis(std::chrono::system_clock::time_point time);

class StateDir {
 public:
  // Opens `path` (paths.state_dir) for a cycle or an operator's command, creating it with mode
  // 0700 (and its missing parents with 0755) when it does not exist. Refused, with an error that
  // names the key: a symbolic link, something that is not a directory, a directory that another
  // user may write to (group or others' write bit, or owned by another user than this process's
  // or root). A directory that cannot be created (read-only or full file system) is no refusal:
  // the result is unavailable, reads find nothing and writes fail with why.
  static Result<StateDir> Open(const std::string& path);
  // The same for readers (status, check-config): never creates anything; a missing directory is
  // unavailable with the reason "does not exist yet".
  static Result<StateDir> OpenExisting(const std::string& path);
  // For readers that go on without it: the opened directory, or an unavailable one that says why.
  static StateDir ForReading(const std::string& path);
  // A directory that could not be had, with the reason.
  static StateDir Unavailable(std::string path, Error why);

  StateDir() = default;

  const std::string& path() const { return path_; }
  // Why the directory cannot be used, when it cannot.
  const std::optional<Error>& problem() const { return problem_; }
  // The full name of a state file, for messages.
  std::string PathOf(std::string_view name) const;

  // The content of `name`, or nothing when there is no such file (or no directory). The errors of
  // fs::ReadSmallFile.
  Result<std::optional<std::string>> Read(std::string_view name, size_t limit) const;
  // Gives `name` new content durably: a fresh hidden sibling, flushed, renamed, directory flushed.
  // The file is readable by the directory's owner only.
  Status Write(std::string_view name, std::string_view content) const;
  // Removes `name` and an unfinished sibling of it; the directory is flushed when anything went.
  Status Remove(std::string_view name) const;
  // Whether a file (of any kind) has that name.
  bool Has(std::string_view name) const;

  // Moves every state file that the previous layout kept in `work_dir` into this directory: each
  // read with the careful reader, written here durably unless a file of that name is here already
  // (an old file never replaces a newer one), then removed from `work_dir`. Call under the state
  // directory's lock. Returns what could not be moved, one line each; nothing when all went.
  std::vector<std::string> AdoptOldLayout(const std::string& work_dir) const;

 private:
  StateDir(std::string path, fs::File dir, uid_t uid, gid_t gid)
      : path_(std::move(path)), dir_(std::move(dir)), owner_uid_(uid), owner_gid_(gid) {}

  std::string path_;
  fs::File dir_;
  uid_t owner_uid_ = 0;
  gid_t owner_gid_ = 0;
  std::optional<Error> problem_ = Error("no state directory");
};

// Why the updater could not keep its records in `path` now, for `status` and `check-config`: a
// refusal (a link, ...), a directory it may not write to, one on a read-only file system or a full
// one. Empty when it can, and when the directory does not exist yet but can be made.
std::string StateDirProblem(const std::string& path);

// The state files of the previous layout still in `work_dir`, by full path: `status` shows them
// until a cycle moves them.
std::vector<std::string> OldLayoutFiles(const std::string& work_dir);

}  // namespace kolvo::updater
