#pragma once
// The SHA-256 of the installed binary, remembered for as long as the file stays the same: a poll
// that is offered the installed release must not read tens of megabytes every minute.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"

namespace kolvo::updater {

class InstalledDigest {
 public:
  // The digest of `path` (64 lower-case hexadecimal characters), hashed again only when the
  // file's device, inode, size or change time differs from the last call's. Any replacement,
  // write or rename onto the name changes one of them.
  Result<std::string> Of(const std::string& path);

  // How many times the file was read, for tests.
  int hashed() const { return hashed_; }

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec changed;
  };

  std::string path_;
  std::optional<Identity> identity_;
  std::string digest_;
  int hashed_ = 0;
};

}  // namespace kolvo::updater
