// Download and Verify: the release is streamed into a temporary sibling of the staging file and
// hashed in the same pass; the temporary file is flushed and renamed into place only once the
// whole body has arrived, and removed on every failure after it was opened. With
// panel.download_resume the bytes go to a partial file instead, which a broken connection leaves
// for the next attempt, in this cycle or a later one, to carry on from.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "base/background_sha256.h"
#include "base/fs.h"
#include "base/pending_file.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/transfer_progress.h"
#include "updater/install/installer.h"
#include "updater/install/partial_download.h"
#include "updater/install/release_check.h"

namespace kolvo::updater {

namespace {

using namespace std::chrono_literals;

// A release that cannot fit fails before it fills the disk. Without a figure (statfs failed) the
// writes find out for themselves.
Status CheckFreeSpace(const std::string& work_dir, std::optional<uint64_t> length) {
  if (!length) return {};
  auto free = fs::FreeSpace(work_dir);
  if (free && *length > *free) {
    return Fail("release of " + std::to_string(*length) + " bytes does not fit in " + work_dir +
                ": " + std::to_string(*free) + " bytes free");
  }
  return {};
}

std::string StagingPath(const std::string& work_dir, const std::string& version) {
  return fs::Join(
      {work_dir, SafeFilePart(FirstNonBlank({version, CompactUTCStamp()})) + ".staging"});
}

// Opens the temporary file once a 2xx status has arrived and feeds every chunk to the file and
// then to the digest, which hashes on its own thread while the next chunks arrive.
class StagingSink : public ResponseSink {
 public:
  StagingSink(std::string work_dir, std::string version, bool with_sha512, ProgressMeter* meter)
      : work_dir_(std::move(work_dir)),
        version_(std::move(version)),
        with_sha512_(with_sha512),
        meter_(meter) {}

  Result<bool> OnStatus(int status, std::optional<uint64_t> length) override {
    status_ = status;
    if (!IsSuccessStatus(status)) return false;
    if (Status fits = CheckFreeSpace(work_dir_, length); !fits) return Fail(fits.error());
    staging_path_ = StagingPath(work_dir_, version_);
    auto digest = BackgroundSha256::New(with_sha512_);
    if (!digest) return Fail(std::move(digest.error()));
    digest_ = std::move(*digest);
    auto file = fs::PendingFile::Create(staging_path_, staging_path_ + ".tmp", 0755);
    if (!file) return Fail(std::move(file.error()));
    file_ = std::move(*file);
    if (meter_) meter_->Start(0, length);
    return true;
  }

  Status OnData(std::span<const char> chunk) override {
    if (auto st = file_->file().WriteAll(chunk); !st) return st;
    pacer_.Wrote(file_->file(), chunk.size());
    digest_->Update(chunk);
    if (meter_) meter_->Add(chunk.size());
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
  ProgressMeter* meter_;
  int status_ = 0;
  std::string staging_path_;
  std::unique_ptr<BackgroundSha256> digest_;
  std::optional<fs::PendingFile> file_;
  fs::WritebackPacer pacer_;
};

// The first byte a 206 answer carries, from "Content-Range: bytes FIRST-LAST/LENGTH".
std::optional<uint64_t> RangeStart(const std::optional<std::string>& content_range) {
  if (!content_range) return std::nullopt;
  std::string_view text = TrimSpace(*content_range);
  if (!text.starts_with("bytes ")) return std::nullopt;
  text = TrimSpace(text.substr(6));
  uint64_t first = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '-') return std::nullopt;
  return first;
}

// What a later request names in If-Range: a strong ETag, else Last-Modified; empty when the
// server gave neither (a weak ETag cannot be used for a range).
std::string ValidatorOf(const std::vector<HttpHeader>& headers) {
  if (auto etag = FindHeader(headers, "ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
    return *etag;
  }
  return FindHeader(headers, "Last-Modified").value_or("");
}

// One attempt of a resumable download: a 206 that starts where the partial file ends is
// appended; any other 2xx is the whole release, which replaces what the file held.
class ResumingSink : public ResponseSink {
 public:
  ResumingSink(PartialDownload& partial, std::string work_dir, ProgressMeter* meter)
      : partial_(partial), work_dir_(std::move(work_dir)), meter_(meter) {}

  void OnHeaders(const std::vector<HttpHeader>& headers) override { headers_ = headers; }

  Result<bool> OnStatus(int status, std::optional<uint64_t> length) override {
    if (!IsSuccessStatus(status)) return false;
    const std::optional<std::string> content_range = FindHeader(headers_, "Content-Range");
    if (status == 206) {
      if (RangeStart(content_range) != partial_.size()) {
        range_mismatch_ = true;
        return false;
      }
    } else if (content_range && partial_.size() > 0) {
      // Asked for a range, a server that calls its answer whole but says it is a range may send
      // only the range: neither a whole release nor a part to append, and the bytes kept so far
      // are still good.
      refused_ =
          Error("download status=" + std::to_string(status) + " with Content-Range " +
                QuoteText(*content_range) + " for a request from byte " +
                std::to_string(partial_.size()) + ": neither the whole release nor a part (206)");
      return false;
    } else if (Status restarted = partial_.Restart(ValidatorOf(headers_)); !restarted) {
      local_error_ = true;
      return Fail(restarted.error());
    }
    if (Status fits = CheckFreeSpace(work_dir_, length); !fits) {
      local_error_ = true;
      return Fail(fits.error());
    }
    // The length is what is left; the total counts the bytes kept from before as well.
    if (meter_) {
      meter_->Start(partial_.size(),
                    length ? std::optional<uint64_t>(partial_.size() + *length) : std::nullopt);
    }
    return true;
  }

  Status OnData(std::span<const char> chunk) override {
    Status appended = partial_.Append(chunk);
    if (!appended) local_error_ = true;
    if (appended && meter_) meter_->Add(chunk.size());
    return appended;
  }

  // The failure lies on this host (the disk): trying again would not help.
  bool local_error() const { return local_error_; }
  // A 206 that does not continue the partial file.
  bool range_mismatch() const { return range_mismatch_; }
  // Why an answer that is neither whole nor a range was refused, the partial file untouched.
  const std::optional<Error>& refused() const { return refused_; }

 private:
  PartialDownload& partial_;
  std::string work_dir_;
  ProgressMeter* meter_;
  std::vector<HttpHeader> headers_;
  bool local_error_ = false;
  bool range_mismatch_ = false;
  std::optional<Error> refused_;
};

// "download status=N", exactly: the release server's answer, whatever it came through.
Error StatusError(int status) {
  return Error("download status=" + std::to_string(status));
}

constexpr std::chrono::seconds kFirstRetryPause{1};
constexpr std::chrono::seconds kLongestRetryPause{30};

}  // namespace

Result<updater::Download> Installer::Download(const Context& ctx, const UpdateAction& action) {
  if (IsBlank(action.download_url)) return Fail("download_url is empty");
  if (auto st = fs::MkdirAll(config_.paths.work_dir, 0755); !st) return Fail(st.error());
  // Bytes kept from an earlier cycle are trusted only for the release they were fetched for,
  // which its digest names; without one every download starts afresh.
  if (settings_.download_resume && !IsBlank(action.sha256)) return DownloadResuming(ctx, action);

  // No header of our own: the release server gets nothing that identifies the node.
  HttpRequest request;
  request.method = "GET";
  request.url = action.download_url;
  std::optional<ProgressMeter> meter;
  if (on_progress_) meter.emplace(on_progress_);
  StagingSink sink(config_.paths.work_dir, action.version, NeedsSha512(config_),
                   meter ? &*meter : nullptr);
  Result<int> status = download_client_.Do(ctx, request, sink);

  // From the moment the temporary file exists, every failure takes it away again (the pending
  // file removes it unless it is committed).
  if (!status) return Fail(status.error());
  if (!IsSuccessStatus(*status)) return Fail(StatusError(*status));

  // The data must be on disk before the rename makes it the staging file. The descriptor stays
  // open: the install copies from it, not from whatever the name holds by then.
  fs::PendingFile& staged = *sink.file();
  if (auto st = staged.file().Sync(); !st) return Fail(st.error());
  auto digest = sink.digest().HexDigest();
  if (!digest) return Fail(digest.error());
  if (auto st = staged.Commit({.sync_data = false, .sync_dir = true, .keep_open = true}); !st) {
    return Fail(st.error());
  }
  updater::Download out{sink.staging_path(), std::move(*digest), staged.TakeFile(),
                        sink.digest().sha512_hex()};
  if (Status marked = MarkHashed(out); !marked) return Fail(std::move(marked.error()));
  return out;
}

Result<updater::Download> Installer::DownloadResuming(const Context& ctx,
                                                      const UpdateAction& action) {
  const std::string& work_dir = config_.paths.work_dir;
  Result<PartialDownload> opened = PartialDownload::Open(
      ctx, work_dir, {action.download_url, std::string(TrimSpace(action.sha256))},
      NeedsSha512(config_));
  if (!opened) return Fail(std::move(opened.error()));
  PartialDownload& partial = *opened;

  int retries_left = settings_.download_retries;
  bool range_refused = false;
  std::chrono::nanoseconds pause = kFirstRetryPause;
  // panel.download_timeout bounds the whole download, every attempt and pause of this cycle
  // together, from its first request: the bytes that arrived are kept for the next cycle.
  const std::chrono::nanoseconds limit = download_client_.timeout();
  std::optional<Context::Clock::time_point> deadline;
  if (limit > std::chrono::nanoseconds::zero()) deadline = Later(Context::Clock::now(), limit);
  std::optional<ProgressMeter> meter;
  if (on_progress_) meter.emplace(on_progress_);
  for (;;) {
    HttpRequest request;
    request.method = "GET";
    request.url = action.download_url;
    request.deadline = deadline;
    if (partial.size() > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(partial.size()) + "-"});
      if (!partial.validator().empty())
        request.headers.push_back({"If-Range", partial.validator()});
    }
    ResumingSink sink(partial, work_dir, meter ? &*meter : nullptr);
    Result<int> status = download_client_.Do(ctx, request, sink);
    if (status && IsSuccessStatus(*status) && !sink.range_mismatch() && !sink.refused()) {
      return partial.Finish(StagingPath(work_dir, action.version));
    }
    // Asking again would get the same answer: the bytes so far stay for a later cycle.
    if (sink.refused()) {
      (void)partial.Keep();
      return Fail(*sink.refused());
    }

    // Whether another attempt may help, and whether the bytes so far are worth keeping.
    std::optional<Error> failure;
    bool retry = false;
    if (!status) {
      failure = std::move(status.error());
      if (sink.local_error()) {
        partial.Discard();
        return Fail(std::move(*failure));
      }
      retry = !ctx.Err();
    } else if (*status == 416 && !range_refused) {
      // The server has nothing from that byte on: the file is not what the partial one was cut
      // from. Once from the start, without using up an attempt.
      range_refused = true;
      if (Status restarted = partial.Restart(""); !restarted) return Fail(restarted.error());
      continue;
    } else if (sink.range_mismatch()) {
      failure = Error("download: the server sent a range that does not start at byte " +
                      std::to_string(partial.size()));
      if (Status restarted = partial.Restart(""); !restarted) return Fail(restarted.error());
      retry = true;
    } else if (*status >= 400 && *status <= 499) {
      // The server says no to this request; asking again would only say no again.
      partial.Discard();
      return Fail(StatusError(*status));
    } else {
      failure = StatusError(*status);
      retry = true;
    }

    (void)partial.Keep();
    if (!retry || retries_left == 0) return Fail(std::move(*failure));
    if (deadline && Later(Context::Clock::now(), pause) >= *deadline) {
      // An attempt that the limit itself ended says so already.
      if (Context::Clock::now() >= *deadline) return Fail(std::move(*failure));
      return Fail(Error(failure->message() + " (no time left for another attempt within " +
                            FormatDuration(limit) + ", the download's time limit)",
                        failure->kind()));
    }
    --retries_left;
    if (ctx.WaitFor(pause)) {
      const Error stop = *ctx.Err();
      return Fail(Error("Get " + QuoteText(RedactURL(action.download_url)) + ": " + stop.message(),
                        stop.kind()));
    }
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestRetryPause);
  }
}

Result<updater::Download> Installer::OpenStaged(const Context& ctx, const UpdateAction& action) {
  const std::string path = StagingPath(config_.paths.work_dir, action.version);
  // Non-blocking, so that a FIFO or device under the name is refused below instead of holding
  // the cycle and its locks in open(); a regular file ignores the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  updater::Download out{path, "", fs::File(fd, path)};
  fs::File& file = out.file;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  // Marked before the read: a write while it is hashed shows as a change below.
  out.hashed = st;
  auto digest = BackgroundSha256::New(NeedsSha512(config_));
  if (!digest) return Fail(std::move(digest.error()));
  if (Result<uint64_t> read = (*digest)->UpdateFromFile(ctx, file); !read) {
    return Fail(std::move(read.error()));
  }
  Result<std::string> hex = (*digest)->HexDigest();
  if (!hex) return Fail(std::move(hex.error()));
  if (Status same = CheckContentUnchanged(out); !same) return Fail(std::move(same.error()));
  out.digest = std::move(*hex);
  out.sha512 = (*digest)->sha512_hex();
  return out;
}

Status MarkHashed(updater::Download& download) {
  struct stat st {};
  if (::fstat(download.file.fd(), &st) != 0) {
    return Fail(PathError("stat", download.staging_path, errno));
  }
  download.hashed = st;
  return {};
}

Status CheckContentUnchanged(const updater::Download& download) {
  if (!download.hashed) return {};
  const struct stat& was = *download.hashed;
  const std::string& path = download.staging_path;
  const auto same_time = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  struct stat now {};
  if (::fstat(download.file.fd(), &now) != 0) return Fail(PathError("stat", path, errno));
  if (now.st_size != was.st_size || !same_time(now.st_mtim, was.st_mtim) ||
      !same_time(now.st_ctim, was.st_ctim)) {
    return Fail(path + " was changed after it was verified");
  }
  return {};
}

Status CheckUnchanged(const updater::Download& download) {
  if (!download.hashed) return {};
  const struct stat& was = *download.hashed;
  const std::string& path = download.staging_path;
  // The name first: putting another file over it also changes the change time of the one held
  // open (it lost a link), which would read as a write.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != was.st_dev ||
      named.st_ino != was.st_ino) {
    return Fail(path + " was replaced after it was verified");
  }
  return CheckContentUnchanged(download);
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
