/*
 * Implements the pending file's life: created by path, created by name inside an open directory,
 * or adopted; moved with ownership of the sibling; removed by Discard unless settled_; and
 * committed by flushing, closing, renaming and flushing the directory, in that order. Each
 * instance holds two forms of both names: the full paths for messages and the names relative to
 * dir_fd_ that the *at system calls take, which are the same strings when dir_fd_ is AT_FDCWD.
 */
#include "base/pending_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

namespace kolvo::fs {

Result<PendingFile> PendingFile::Create(std::string target, std::string sibling, mode_t mode) {
  auto file = CreateFresh(sibling, mode);
  if (!file) return Fail(file.error());
  // With AT_FDCWD the system calls take the full names, so the relative names are copies of them.
  std::string target_at = target, sibling_at = sibling;
  return PendingFile(AT_FDCWD, std::move(target), std::move(sibling), std::move(target_at),
                     std::move(sibling_at), std::move(*file));
}

Result<PendingFile> PendingFile::CreateIn(int dir_fd, const std::string& dir_path,
                                          std::string target_name, std::string sibling_name,
                                          mode_t mode) {
  // The full sibling path is kept for messages; CreateFreshAt itself resolves sibling_name against
  // dir_fd.
  std::string sibling = Join({dir_path, sibling_name});
  auto file = CreateFreshAt(dir_fd, sibling_name, sibling, mode);
  if (!file) return Fail(file.error());
  return PendingFile(dir_fd, Join({dir_path, target_name}), std::move(sibling),
                     std::move(target_name), std::move(sibling_name), std::move(*file));
}

PendingFile PendingFile::Adopt(File file, std::string target) {
  std::string sibling = file.path();
  std::string target_at = target, sibling_at = sibling;
  PendingFile pending(AT_FDCWD, std::move(target), std::move(sibling), std::move(target_at),
                      std::move(sibling_at), std::move(file));
  pending.settled_ = true;  // the file is the caller's to keep: nothing here removes it
  return pending;
}

// For target "/etc/app/conf.json" and tag "old" the name built is ".conf.json.old.tmp", joined to
// the target's directory.
std::string PendingFile::HiddenSibling(const std::string& target, std::string_view tag) {
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string name = "." + base + (tag.empty() ? "" : "." + std::string(tag)) + ".tmp";
  return Join({Dir(target), name});
}

// The moved-from object is marked settled, so its destructor removes nothing the new owner now
// holds.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      target_(std::move(other.target_)),
      sibling_(std::move(other.sibling_)),
      target_at_(std::move(other.target_at_)),
      sibling_at_(std::move(other.sibling_at_)),
      file_(std::move(other.file_)),
      settled_(std::exchange(other.settled_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The sibling this object held is removed before its fields are overwritten, or it would be
    // left behind.
    Discard();
    dir_fd_ = other.dir_fd_;
    target_ = std::move(other.target_);
    sibling_ = std::move(other.sibling_);
    target_at_ = std::move(other.target_at_);
    sibling_at_ = std::move(other.sibling_at_);
    file_ = std::move(other.file_);
    settled_ = std::exchange(other.settled_, true);
  }
  return *this;
}

PendingFile::~PendingFile() {
  Discard();
}

void PendingFile::Discard() {
  if (settled_ || sibling_.empty()) return;
  settled_ = true;
  if (file_.is_open()) (void)file_.Close();
  (void)::unlinkat(dir_fd_, sibling_at_.c_str(), 0);
}

Status PendingFile::SyncDirectory() const {
  // Without a held directory the directory is synced by path; with one, its descriptor is flushed
  // directly, retrying on EINTR.
  if (dir_fd_ == AT_FDCWD) return SyncDir(Dir(target_));
  while (::fsync(dir_fd_) != 0) {
    if (errno != EINTR) return Fail(PathError("sync", Dir(target_), errno));
  }
  return {};
}

Status PendingFile::Commit(CommitOptions options) {
  // A failure here or at the close returns with settled_ still false, so the destructor removes
  // the sibling.
  if (options.sync_data) {
    if (Status synced = file_.Sync(); !synced) return synced;
  }
  if (!options.keep_open) {
    if (Status closed = file_.Close(); !closed) return closed;
  }
  Status renamed;
  if (::renameat(dir_fd_, sibling_at_.c_str(), dir_fd_, target_at_.c_str()) != 0) {
    renamed = Fail(LinkError("rename", sibling_, target_, errno));
  }
  if (!renamed) {
    // Marked settled so the destructor leaves the finished sibling for the next attempt; otherwise
    // it is unlinked when the object is dropped.
    if (options.keep_sibling_if_rename_fails) {
      settled_ = true;
      if (file_.is_open()) (void)file_.Close();
    }
    return renamed;
  }
  // After the rename the sibling's name no longer holds the content, so nothing is to be removed,
  // even if the directory flush then fails.
  settled_ = true;
  if (options.sync_dir) return SyncDirectory();
  return {};
}

Status ReplaceFileDurably(const std::string& path, std::string_view content, mode_t mode) {
  auto pending = PendingFile::Create(path, PendingFile::HiddenSibling(path), mode);
  if (!pending) return Fail(pending.error());
  // On a failed write the pending file goes out of scope and takes the sibling with it.
  if (Status written = pending->file().WriteAll(content); !written) return written;
  // Default options: data flushed, descriptor closed, sibling removed if the rename fails, and the
  // directory flushed.
  return pending->Commit({});
}

Status ReplaceFileDurablyIn(int dir_fd, const std::string& dir_path, const std::string& name,
                            std::string_view content, mode_t mode) {
  // A name without a directory part: its sibling is a plain name as well.
  auto pending =
      PendingFile::CreateIn(dir_fd, dir_path, name, PendingFile::HiddenSibling(name), mode);
  if (!pending) return Fail(pending.error());
  if (Status written = pending->file().WriteAll(content); !written) return written;
  return pending->Commit({});
}

}  // namespace kolvo::fs
