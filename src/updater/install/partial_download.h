#pragma once
// A release download that outlives a broken connection and the cycle it started in: the bytes so
// far in `release.partial` in the work directory, and beside it, in `release.partial.json`, what
// they were fetched for (the URL, the expected SHA-256 and the server's validator). A later
// attempt carries on only for the same SHA-256, whatever URL it is fetched from now (a panel may
// sign the URL anew for each check), and hashes the bytes on disk again rather than trusting
// anything it wrote down. Neither file is ever under a release's name: the
// whole download becomes the staging file by one rename.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/background_sha256.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "updater/install/installer.h"

namespace kolvo::updater {

class PartialDownload {
 public:
  // What a download is for; a partial file of anything else is thrown away.
  struct For {
    std::string url;
    std::string sha256;  // as the action gave it
  };

  // Opens the partial file in `work_dir`: what an earlier attempt left for the same release,
  // its bytes hashed again from the file, or an empty one. A stop during the rehash ends it
  // with the context's error, the file left for next time.
  static Result<PartialDownload> Open(const Context& ctx, const std::string& work_dir, For what,
                                      bool with_sha512);

  PartialDownload(PartialDownload&&) noexcept;
  PartialDownload& operator=(PartialDownload&&) noexcept;
  ~PartialDownload();

  uint64_t size() const { return size_; }
  // The ETag or Last-Modified value the bytes so far were served with; empty when none.
  const std::string& validator() const { return validator_; }
  const std::string& path() const { return file_.path(); }

  // Starts over from byte 0 for a response served with `validator`: the file emptied, the
  // digests new, and the record rewritten.
  Status Restart(const std::string& validator);
  // Records `validator` for the bytes so far (the first response that had one).
  Status SetValidator(const std::string& validator);
  Status Append(std::span<const char> data);
  // Flushes what arrived, so that a later attempt or cycle finds it on disk.
  Status Keep();
  // Removes the partial file and its record.
  void Discard();
  // The complete download moved to `staging_path` (flushed, then renamed, the directory flushed
  // and the record removed), still open, with its digests.
  Result<updater::Download> Finish(const std::string& staging_path);

  // The names in `work_dir`, for tests and for whoever looks at the directory.
  static std::string FilePath(const std::string& work_dir);
  static std::string RecordPath(const std::string& work_dir);

 private:
  PartialDownload(std::string work_dir, For what, bool with_sha512);
  Status WriteRecord() const;
  Status NewDigest();

  std::string work_dir_;
  For for_;
  bool with_sha512_ = false;
  std::string validator_;
  uint64_t size_ = 0;
  fs::File file_;
  std::unique_ptr<BackgroundSha256> digest_;
  fs::WritebackPacer pacer_;
};

}  // namespace kolvo::updater
