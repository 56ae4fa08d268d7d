// Download and Verify: the release is streamed into a temporary sibling of the staging file and
// hashed in the same pass; the temporary file is flushed and renamed into place only once the
// whole body has arrived, and removed on every failure after it was opened.

#include <optional>

#include "base/ascii.h"
#include "base/background_sha256.h"
#include "base/fs.h"
#include "base/pending_file.h"
#include "base/text.h"
#include "updater/installer.h"
#include "updater/release_check.h"

namespace kolvo::updater {

namespace {

// Opens the temporary file once a 2xx status has arrived and feeds every chunk to the file and
// then to the digest, which hashes on its own thread while the next chunks arrive.
class StagingSink : public ResponseSink {
 public:
  StagingSink(std::string work_dir, std::string version, bool with_sha512)
      : work_dir_(std::move(work_dir)), version_(std::move(version)), with_sha512_(with_sha512) {}

  Result<bool> OnStatus(int status, std::optional<uint64_t> length) override {
    status_ = status;
    if (!IsSuccessStatus(status)) return false;
    // A release that cannot fit fails before it fills the disk. Without a figure (statfs failed)
    // the writes find out for themselves.
    if (length) {
      auto free = fs::FreeSpace(work_dir_);
      if (free && *length > *free) {
        return Fail("release of " + std::to_string(*length) + " bytes does not fit in " +
                    work_dir_ + ": " + std::to_string(*free) + " bytes free");
      }
    }
    staging_path_ = fs::Join(
        {work_dir_, SafeFilePart(FirstNonBlank({version_, CompactUTCStamp()})) + ".staging"});
    auto digest = BackgroundSha256::New(with_sha512_);
    if (!digest) return Fail(std::move(digest.error()));
    digest_ = std::move(*digest);
    auto file = fs::PendingFile::Create(staging_path_, staging_path_ + ".tmp", 0755);
    if (!file) return Fail(std::move(file.error()));
    file_ = std::move(*file);
    return true;
  }

  Status OnData(std::span<const char> chunk) override {
    if (auto st = file_->file().WriteAll(chunk); !st) return st;
    pacer_.Wrote(file_->file(), chunk.size());
    digest_->Update(chunk);
    return {};
  }

  int status() const { return status_; }
  // The temporary file, once a 2xx status opened it; removed unless it is committed.
  std::optional<fs::PendingFile>& file() { return file_; }
  BackgroundSha256& digest() { return *digest_; }
  const std::string& staging_path() const { return staging_path_; }

 private:
  std::string work_dir_;
  std::string version_;
  bool with_sha512_;
  int status_ = 0;
  std::string staging_path_;
  std::unique_ptr<BackgroundSha256> digest_;
  std::optional<fs::PendingFile> file_;
  fs::WritebackPacer pacer_;
};

}  // namespace

Result<updater::Download> Installer::Download(const Context& ctx, const UpdateAction& action) {
  if (IsBlank(action.download_url)) return Fail("download_url is empty");
  if (auto st = fs::MkdirAll(config_.paths.work_dir, 0755); !st) return Fail(st.error());

  // No header of our own: the release server gets nothing that identifies the node.
  HttpRequest request;
  request.method = "GET";
  request.url = action.download_url;
  StagingSink sink(config_.paths.work_dir, action.version, NeedsSha512(config_));
  Result<int> status = download_client_.Do(ctx, request, sink);

  // From the moment the temporary file exists, every failure takes it away again (the pending
  // file removes it unless it is committed).
  if (!status) return Fail(status.error());
  if (!IsSuccessStatus(*status)) return Fail("download status=" + std::to_string(*status));

  // The data must be on disk before the rename makes it the staging file. The descriptor stays
  // open: the install copies from it, not from whatever the name holds by then.
  fs::PendingFile& staged = *sink.file();
  if (auto st = staged.file().Sync(); !st) return Fail(st.error());
  auto digest = sink.digest().HexDigest();
  if (!digest) return Fail(digest.error());
  if (auto st = staged.Commit({.sync_data = false, .sync_dir = true, .keep_open = true}); !st) {
    return Fail(st.error());
  }
  return updater::Download{sink.staging_path(), std::move(*digest), staged.TakeFile(),
                           sink.digest().sha512_hex()};
}

Status Installer::Verify(const std::string& staging_path, const std::string& digest,
                         const UpdateAction& action) const {
  return Verify(updater::Download{staging_path, digest, fs::File()}, action);
}

Status Installer::Verify(const updater::Download& download, const UpdateAction& action) const {
  // The digests were taken while downloading; the file is not read again.
  return CheckRelease(config_, settings_, action, {download.digest, download.sha512},
                      std::chrono::system_clock::now());
}

}  // namespace kolvo::updater
