#include "updater/install/partial_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "base/pending_file.h"
#include "base/text.h"

namespace kolvo::updater {
namespace {

constexpr const char* kFileName = "release.partial";
constexpr const char* kRecordName = "release.partial.json";
// A record of ours holds a URL, a digest and a validator.
constexpr size_t kMaxRecordSize = 64 * 1024;

struct Record {
  std::string url;
  std::string sha256;
  std::string validator;
};

// The record an earlier attempt left, or nothing when there is none or it cannot be read: a
// damaged record only costs the bytes it described.
std::optional<Record> ReadRecord(const std::string& path) {
  Result<std::optional<std::string>> text = fs::ReadSmallFile(path, kMaxRecordSize);
  if (!text || !*text) return std::nullopt;
  Record record;
  json::Fields fields;
  fields.String("url", &record.url)
      .String("sha256", &record.sha256)
      .String("validator", &record.validator);
  if (!json::ReadObject(**text, fields)) return std::nullopt;
  return record;
}

// What cannot be removed is replaced or removed by the next download that gets this far.
void RemoveQuietly(const std::string& path) {
  (void)::unlink(path.c_str());
}

Result<fs::File> OpenPartialFile(const std::string& path, bool create) {
  // Non-blocking, like every careful reader: whatever is not a regular file is refused below,
  // never waited on. A regular file ignores the flag.
  const int flags =
      O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  fs::File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  return file;
}

}  // namespace

std::string PartialDownload::FilePath(const std::string& work_dir) {
  return fs::Join({work_dir, kFileName});
}

std::string PartialDownload::RecordPath(const std::string& work_dir) {
  return fs::Join({work_dir, kRecordName});
}

PartialDownload::PartialDownload(std::string work_dir, For what, bool with_sha512)
    : work_dir_(std::move(work_dir)), for_(std::move(what)), with_sha512_(with_sha512) {}

PartialDownload::PartialDownload(PartialDownload&&) noexcept = default;
PartialDownload& PartialDownload::operator=(PartialDownload&&) noexcept = default;
PartialDownload::~PartialDownload() = default;

Status PartialDownload::NewDigest() {
  auto digest = BackgroundSha256::New(with_sha512_);
  if (!digest) return Fail(std::move(digest.error()));
  digest_ = std::move(*digest);
  return {};
}

Result<PartialDownload> PartialDownload::Open(const Context& ctx, const std::string& work_dir,
                                              For what, bool with_sha512) {
  PartialDownload partial(work_dir, std::move(what), with_sha512);
  if (Status st = partial.NewDigest(); !st) return Fail(std::move(st.error()));
  const std::string file_path = FilePath(work_dir);
  const std::string record_path = RecordPath(work_dir);

  // The SHA-256 names the bytes; the URL may be signed anew for every request. Without a
  // digest only the same URL can say that the bytes belong to this release.
  std::optional<Record> record = ReadRecord(record_path);
  const bool same = record && ascii::EqualFold(record->sha256, partial.for_.sha256) &&
                    (!IsBlank(partial.for_.sha256) || record->url == partial.for_.url);
  if (same) {
    Result<fs::File> file = OpenPartialFile(file_path, false);
    if (file) {
      partial.file_ = std::move(*file);
      partial.validator_ = record->validator;
      // The bytes on disk are what counts: read them into the digests again.
      Result<uint64_t> rehashed = partial.digest_->UpdateFromFile(ctx, partial.file_);
      if (!rehashed) return Fail(std::move(rehashed.error()));
      partial.size_ = *rehashed;
      // Write-back is paced from here on: the bytes before were flushed by the attempt that
      // fetched them.
      partial.pacer_ = fs::WritebackPacer(/*drop_behind=*/false, static_cast<off_t>(partial.size_));
      return partial;
    }
  }
  // Nothing to carry on: whatever was there belonged to another release, or is incomplete.
  RemoveQuietly(record_path);
  RemoveQuietly(file_path);
  if (Status st = fs::MkdirAll(work_dir, 0755); !st) return Fail(std::move(st.error()));
  Result<fs::File> file = OpenPartialFile(file_path, true);
  if (!file) return Fail(std::move(file.error()));
  partial.file_ = std::move(*file);
  return partial;
}

Status PartialDownload::WriteRecord() const {
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .String("url", for_.url)
                               .String("sha256", for_.sha256)
                               .String("validator", validator_)
                               .Finish() +
                           "\n";
  return fs::ReplaceFileDurably(RecordPath(work_dir_), text, 0600);
}

Status PartialDownload::SetValidator(const std::string& validator) {
  validator_ = validator;
  return WriteRecord();
}

Status PartialDownload::Restart(const std::string& validator) {
  if (::ftruncate(file_.fd(), 0) != 0) return Fail(PathError("truncate", file_.path(), errno));
  if (Status st = file_.Rewind(); !st) return st;
  size_ = 0;
  pacer_ = fs::WritebackPacer();
  if (Status st = NewDigest(); !st) return st;
  return SetValidator(validator);
}

Status PartialDownload::Append(std::span<const char> data) {
  if (Status st = file_.WriteAll(data); !st) return st;
  pacer_.Wrote(file_, data.size());
  digest_->Update(data);
  size_ += data.size();
  return {};
}

Status PartialDownload::Keep() {
  return file_.Sync();
}

void PartialDownload::Discard() {
  RemoveQuietly(RecordPath(work_dir_));
  RemoveQuietly(file_.path());
}

Result<updater::Download> PartialDownload::Finish(const std::string& staging_path) {
  if (Status st = file_.Sync(); !st) return Fail(std::move(st.error()));
  if (Status st = file_.Chmod(0755); !st) return Fail(std::move(st.error()));
  Result<std::string> digest = digest_->HexDigest();
  if (!digest) return Fail(std::move(digest.error()));
  // The descriptor goes on under the name it will have, for the messages of the install.
  const int fd = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(PathError("dup", file_.path(), errno));
  fs::File staged(fd, staging_path);
  // Flushed above. A failure leaves the file under its own name, for the next attempt to hash
  // and carry on from.
  fs::PendingFile whole = fs::PendingFile::Adopt(std::move(file_), staging_path);
  if (Status st = whole.Commit({.sync_data = false, .sync_dir = true, .keep_open = true}); !st) {
    return Fail(std::move(st.error()));
  }
  // Without its file the record describes nothing; a crash before this line leaves a record
  // that the next download throws away.
  RemoveQuietly(RecordPath(work_dir_));
  updater::Download out{staging_path, std::move(*digest), std::move(staged), digest_->sha512_hex()};
  if (Status marked = MarkHashed(out); !marked) return Fail(std::move(marked.error()));
  return out;
}

}  // namespace kolvo::updater
