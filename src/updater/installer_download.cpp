// Download and Verify: the release is streamed into a temporary sibling of the staging file and
// hashed in the same pass; the temporary file is flushed and renamed into place only once the
// whole body has arrived, and removed on every failure after it was opened.

#include <optional>

#include "base/background_sha256.h"
#include "base/fs.h"
#include "base/text.h"
#include "updater/installer.h"

namespace kolvo::updater {

namespace {

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Opens the temporary file once a 2xx status has arrived and feeds every chunk to the file and
// then to the digest, which hashes on its own thread while the next chunks arrive.
class StagingSink : public ResponseSink {
 public:
  StagingSink(std::string workDir, std::string version)
      : workDir_(std::move(workDir)), version_(std::move(version)) {}

  bool OnStatus(int status) override {
    status_ = status;
    if (!IsSuccessStatus(status)) return false;
    stagingPath_ = fs::Join(
        {workDir_, safeFilePart(firstNonEmpty({version_, CompactUTCStamp()})) + ".staging"});
    tmpPath_ = stagingPath_ + ".tmp";
    auto digest = BackgroundSha256::New();
    if (!digest) {
      error_ = digest.error();
      return false;
    }
    digest_ = std::move(*digest);
    auto file = fs::OpenWrite(tmpPath_, 0755);
    if (!file) {
      error_ = file.error();
      return false;
    }
    file_ = std::move(*file);
    return true;
  }

  Status OnData(std::span<const char> chunk) override {
    if (auto st = file_.WriteAll(chunk); !st) return st;
    pacer_.Wrote(file_, chunk.size());
    digest_->Update(chunk);
    return {};
  }

  int status() const { return status_; }
  const std::optional<Error>& error() const { return error_; }
  fs::File& file() { return file_; }
  BackgroundSha256& digest() { return *digest_; }
  const std::string& stagingPath() const { return stagingPath_; }
  const std::string& tmpPath() const { return tmpPath_; }

 private:
  std::string workDir_;
  std::string version_;
  int status_ = 0;
  std::optional<Error> error_;
  std::string stagingPath_;
  std::string tmpPath_;
  std::unique_ptr<BackgroundSha256> digest_;
  fs::File file_;
  fs::WritebackPacer pacer_;
};

}  // namespace

Result<updater::Download> Installer::Download(const Context& ctx, const UpdateAction& action) {
  if (IsBlank(action.DownloadURL)) return Fail("download_url is empty");
  if (auto st = fs::MkdirAll(cfg.Paths.WorkDir, 0755); !st) return Fail(st.error());

  // No header of our own: the release server gets nothing that identifies the node.
  HttpRequest request;
  request.method = "GET";
  request.url = action.DownloadURL;
  StagingSink sink(cfg.Paths.WorkDir, action.Version);
  Result<int> status = httpClient.Do(ctx, request, sink);

  // From the moment the temporary file exists, every failure takes it away again.
  auto discard = [&](Error err) -> Result<updater::Download> {
    if (sink.file().is_open()) (void)sink.file().Close();
    (void)fs::Remove(sink.tmpPath());
    return Fail(std::move(err));
  };

  if (!status) {
    if (sink.file().is_open()) return discard(status.error());
    return Fail(status.error());
  }
  if (sink.error()) return Fail(*sink.error());
  if (!IsSuccessStatus(*status)) return Fail("download status=" + std::to_string(*status));

  // The data must be on disk before the rename makes it the staging file.
  if (auto st = sink.file().Sync(); !st) return discard(st.error());
  if (auto st = sink.file().Close(); !st) return discard(st.error());
  auto digest = sink.digest().HexDigest();
  if (!digest) return discard(digest.error());
  if (auto st = fs::Rename(sink.tmpPath(), sink.stagingPath()); !st) return discard(st.error());
  if (auto st = fs::SyncDir(fs::Dir(sink.stagingPath())); !st) return Fail(st.error());

  return updater::Download{sink.stagingPath(), std::move(*digest)};
}

Status Installer::Verify(const std::string& stagingPath, const std::string& digest,
                         const UpdateAction& action) const {
  (void)stagingPath;  // the digest was taken while downloading; the file is not read again
  const bool required = !cfg.Security.RequireSHA256.has_value() || *cfg.Security.RequireSHA256;
  const std::string_view expected = TrimSpace(action.SHA256);
  if (required && expected.empty()) return Fail("sha256 is required");
  if (!expected.empty()) {
    bool same = expected.size() == digest.size();
    for (size_t i = 0; same && i < digest.size(); ++i) {
      same = AsciiLower(expected[i]) == AsciiLower(digest[i]);
    }
    if (!same) return Fail("sha256 mismatch: got=" + digest + " expected=" + action.SHA256);
  }
  if (!IsBlank(cfg.Security.SignaturePublicKey)) {
    return Fail("signature verification is configured but not implemented yet");
  }
  return {};
}

}  // namespace kolvo::updater
