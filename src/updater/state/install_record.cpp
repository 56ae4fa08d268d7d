/*
 * Saves, loads and deletes the install record as one indented JSON object in the state directory,
 * always through StateDir under kInstallRecordName. Writing stores all five fields. Reading fills
 * the same five fields back. It tells a missing file (an empty optional) apart from a file that
 * cannot be parsed or lacks what recovery needs (an error).
 */
#include "updater/state/install_record.h"

#include "base/json.h"

namespace kolvo::updater {

namespace {

// A file of ours that was written whole holds at most a few paths.
constexpr size_t kMaxRecordSize = 64 * 1024;

}  // namespace

Status WriteInstallRecord(const StateDir& state, const InstallRecord& record) {
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .String("phase", record.phase)
                               .String("binary", record.binary)
                               .String("target_version", record.target_version)
                               .String("sha256", record.sha256)
                               .String("backup_path", record.backup_path)
                               .Finish() +
                           "\n";
  return state.Write(kInstallRecordName, text);
}

Result<std::optional<InstallRecord>> ReadInstallRecord(const StateDir& state) {
  // The path is built only to name the file in error messages.
  const std::string path = state.PathOf(kInstallRecordName);
  auto text = state.Read(kInstallRecordName, kMaxRecordSize);
  if (!text) return Fail("install record: " + text.error().message());
  // No file yields an empty optional, not an error, so a start with nothing to recover reads as
  // success.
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
  // Only a backup path and one of the two known phases are required; binary, target_version and
  // sha256 may come back empty. Any other phase, such as a misspelt one, fails as incomplete
  // instead of reading as no record.
  if (record.backup_path.empty() ||
      (record.phase != kPhaseInstalling && record.phase != kPhaseRollingBack)) {
    return Fail("install record " + path + ": incomplete");
  }
  return std::optional<InstallRecord>(std::move(record));
}

Status ClearInstallRecord(const StateDir& state) {
  return state.Remove(kInstallRecordName);
}

}  // namespace kolvo::updater
