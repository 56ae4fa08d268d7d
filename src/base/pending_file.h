#pragma once
// The one way the program gives a name new content: the content goes to a sibling in the same
// directory, created afresh (never written through a link planted under its name), and Commit()
// flushes it and renames it onto the name in one step. A reader of the name sees the old file or
// the new one, never a part; a crash leaves at most the sibling, whose name says it is
// unfinished. Dropped without a commit, the sibling is removed, so a failure on any path takes
// the half-written file with it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace kolvo::fs {

class PendingFile {
 public:
  // Creates `sibling` afresh, for reading and writing, with `mode` reduced by the umask, as the
  // future content of `target`. Both must be in the same directory.
  static Result<PendingFile> Create(std::string target, std::string sibling, mode_t mode);
  // The same inside the directory open as `dir_fd` (which must outlive the pending file), by
  // name: nothing above the directory is looked up again, so a link planted there since it was
  // opened changes nothing. `dir_path` names the directory in messages.
  static Result<PendingFile> CreateIn(int dir_fd, const std::string& dir_path,
                                      std::string target_name, std::string sibling_name,
                                      mode_t mode);

  // Takes `file`, already written under a name of its own in `target`'s directory, as the future
  // content of `target`: for a file whose bytes must outlive the process until it is whole (a
  // download carried on across attempts). Unlike a sibling created here, it is never removed:
  // dropped without a commit, or when the commit fails, it stays under its name.
  static PendingFile Adopt(File file, std::string target);

  // The sibling most names use: ".NAME.tmp" next to `target`, or ".NAME.TAG.tmp" with a tag. The
  // leading dot keeps it out of globs and collectors; the suffix says it is unfinished.
  static std::string HiddenSibling(const std::string& target, std::string_view tag = {});

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  File& file() { return file_; }
  const std::string& path() const { return sibling_; }
  const std::string& target() const { return target_; }

  struct CommitOptions {
    // Flush the content before the rename. Off where the caller flushed it already (to drop its
    // pages from the cache afterwards) or where a lost file costs nothing.
    bool sync_data = true;
    // Flush the directory after the rename, so that the swap itself survives a crash.
    bool sync_dir = true;
    // Keep the descriptor open after the rename, for a caller that reads what it wrote (take it
    // with TakeFile); otherwise it is closed before the rename and a failed close fails the commit.
    bool keep_open = false;
    // When the rename itself fails, leave the finished sibling where it is: for siblings whose
    // names are fixed and which the next attempt truncates and rewrites.
    bool keep_sibling_if_rename_fails = false;
  };
  // Flushes, renames the sibling onto the target and, as asked, flushes the directory. On failure
  // before the rename the sibling is removed (see keep_sibling_if_rename_fails for the rename).
  // An error of the directory flush comes after the rename: the new content is in place.
  Status Commit(CommitOptions options);

  // The descriptor, after a commit with keep_open.
  File TakeFile() { return std::move(file_); }

 private:
  PendingFile(int dir_fd, std::string target, std::string sibling, std::string target_at,
              std::string sibling_at, File file)
      : dir_fd_(dir_fd),
        target_(std::move(target)),
        sibling_(std::move(sibling)),
        target_at_(std::move(target_at)),
        sibling_at_(std::move(sibling_at)),
        file_(std::move(file)) {}
  void Discard();
  Status SyncDirectory() const;

  int dir_fd_;          // AT_FDCWD, or the directory the names below are relative to
  std::string target_;  // the full names, for messages
  std::string sibling_;
  std::string target_at_;  // the names the system calls take, relative to dir_fd_
  std::string sibling_at_;
  File file_;
  bool settled_ = false;  // committed, adopted, or left in place on purpose: nothing to remove
};

// Replaces the small file `path` with `content` so that a crash leaves the old file or the new
// one, never a part: written to its hidden sibling with `mode` (reduced by the umask), flushed,
// renamed onto `path`, and the directory flushed.
Status ReplaceFileDurably(const std::string& path, std::string_view content, mode_t mode);
// The same for `name` inside the directory open as `dir_fd`.
Status ReplaceFileDurablyIn(int dir_fd, const std::string& dir_path, const std::string& name,
                            std::string_view content, mode_t mode);

}  // namespace kolvo::fs
