/*
 * Keeps a small JSON record in the work directory of an install in progress: its phase, binary,
 * target version, SHA-256 and backup path. WriteInstallRecord replaces the record durably,
 * ReadInstallRecord returns nothing when there is no record and refuses one that is unreadable or
 * incomplete, and ClearInstallRecord deletes it together with its hidden sibling.
 */
#include "updater/install_record.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/pending_file.h"

namespace kolvo::updater {

namespace {

constexpr const char* kRecordName = "install-record.json";

// A file of ours that was written whole holds at most a few paths.
constexpr size_t kMaxRecordSize = 64 * 1024;

}  // namespace

std::string InstallRecordPath(const std::string& work_dir) {
  return fs::Join({work_dir, kRecordName});
}

Status WriteInstallRecord(const std::string& work_dir, const InstallRecord& record) {
  if (auto st = fs::MkdirAll(work_dir, 0755); !st) return st;
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .String("phase", record.phase)
                               .String("binary", record.binary)
                               .String("target_version", record.target_version)
                               .String("sha256", record.sha256)
                               .String("backup_path", record.backup_path)
                               .Finish() +
                           "\n";
  // Written with mode 0600 through ReplaceFileDurably, with a trailing newline after the indented
  // JSON.
  return fs::ReplaceFileDurably(InstallRecordPath(work_dir), text, 0600);
}

Result<std::optional<InstallRecord>> ReadInstallRecord(const std::string& work_dir) {
  const std::string path = InstallRecordPath(work_dir);
  auto text = fs::ReadSmallFile(path, kMaxRecordSize);
  if (!text) return Fail("install record: " + text.error().message());
  // No file means no install in progress, which is not an error.
  if (!*text) return std::optional<InstallRecord>();
  InstallRecord record;
  json::Fields fields;
  fields.String("phase", &record.phase)
      .String("binary", &record.binary)
      .String("target_version", &record.target_version)
      .String("sha256", &record.sha256)
      .String("backup_path", &record.backup_path);
  if (auto read = json::ReadObject(**text, fields); !read) {
    return Fail("install record " + path + ": " + read.error().message());
  }
  // A record needs a backup path and one of the two known phases: anything else is refused as
  // incomplete.
  if (record.backup_path.empty() ||
      (record.phase != kPhaseInstalling && record.phase != kPhaseRollingBack)) {
    return Fail("install record " + path + ": incomplete");
  }
  return std::optional<InstallRecord>(std::move(record));
}

Status ClearInstallRecord(const std::string& work_dir) {
  bool removed = false;
  const std::string record = InstallRecordPath(work_dir);
  // The hidden sibling of the record is removed as well. A name that does not exist, or whose
  // directory does not, counts as already removed.
  for (const std::string& path : {record, fs::PendingFile::HiddenSibling(record)}) {
    if (::unlink(path.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Fail(PathError("remove", path, errno));
    }
  }
  // The directory is synced only when something was really unlinked, so a clear with nothing to
  // remove leaves the disk untouched.
  if (!removed) return {};
  return fs::SyncDir(work_dir);
}

}  // namespace kolvo::updater
