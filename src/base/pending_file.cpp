#include "base/pending_file.h"

#include <unistd.h>

#include <utility>

namespace kolvo::fs {

Result<PendingFile> PendingFile::Create(std::string target, std::string sibling, mode_t mode) {
  auto file = CreateFresh(sibling, mode);
  if (!file) return Fail(file.error());
  return PendingFile(std::move(target), std::move(sibling), std::move(*file));
}

std::string PendingFile::HiddenSibling(const std::string& target, std::string_view tag) {
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string name = "." + base + (tag.empty() ? "" : "." + std::string(tag)) + ".tmp";
  return Join({Dir(target), name});
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      sibling_(std::move(other.sibling_)),
      file_(std::move(other.file_)),
      settled_(std::exchange(other.settled_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    sibling_ = std::move(other.sibling_);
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
  (void)::unlink(sibling_.c_str());
}

Status PendingFile::Commit(CommitOptions options) {
  if (options.sync_data) {
    if (Status synced = file_.Sync(); !synced) return synced;
  }
  if (!options.keep_open) {
    if (Status closed = file_.Close(); !closed) return closed;
  }
  if (Status renamed = Rename(sibling_, target_); !renamed) {
    if (options.keep_sibling_if_rename_fails) {
      settled_ = true;
      if (file_.is_open()) (void)file_.Close();
    }
    return renamed;
  }
  settled_ = true;
  if (options.sync_dir) return SyncDir(Dir(target_));
  return {};
}

Status ReplaceFileDurably(const std::string& path, std::string_view content, mode_t mode) {
  auto pending = PendingFile::Create(path, PendingFile::HiddenSibling(path), mode);
  if (!pending) return Fail(pending.error());
  if (Status written = pending->file().WriteAll(content); !written) return written;
  return pending->Commit({});
}

}  // namespace kolvo::fs
