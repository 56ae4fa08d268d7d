#include "updater/state/installed_digest.h"

#include <sys/stat.h>

#include <vector>

#include "base/fs.h"
#include "base/sha256.h"

namespace kolvo::updater {

namespace {

bool SameIdentity(const struct stat& st, dev_t device, ino_t inode, off_t size,
                  const timespec& changed) {
  return st.st_dev == device && st.st_ino == inode && st.st_size == size &&
         st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec;
}

}  // namespace

Result<std::string> InstalledDigest::Of(const std::string& path) {
  // The identity comes from the descriptor that is hashed, so it describes the bytes read.
  auto file = fs::OpenRead(path);
  if (!file) return Fail(file.error());
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (identity_ && path_ == path &&
      SameIdentity(st, identity_->device, identity_->inode, identity_->size, identity_->changed)) {
    return digest_;
  }

  Result<Sha256> digest = Sha256::New();
  if (!digest) return Fail(digest.error());
  std::vector<char> block(256 * 1024);
  for (;;) {
    auto n = file->Read(block);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (Status fed = digest->Update(std::span<const char>(block.data(), *n)); !fed) {
      return Fail(fed.error());
    }
  }
  auto hex = digest->HexDigest();
  if (!hex) return Fail(hex.error());
  ++hashed_;
  // A write during the read changes the change time: the next call hashes again.
  path_ = path;
  identity_ = Identity{st.st_dev, st.st_ino, st.st_size, st.st_ctim};
  digest_ = *hex;
  return digest_;
}

}  // namespace kolvo::updater
