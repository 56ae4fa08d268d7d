/*
 * Records, in a small JSON file in the work directory, since when a deferral has been in force for
 * one release, identified by version and lowercase digest. The file is replaced whole on each
 * write. RecordHookDeferral keeps the stored start when it is for the same release and not in the
 * future, so repeated calls measure from the first record. ClearHookDeferral removes the file.
 */
#include "updater/hook_deferral.h"

#include <errno.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/pending_file.h"

namespace kolvo::updater {
namespace {

constexpr const char* kDeferralName = "hook-deferral.json";
constexpr size_t kMaxDeferralSize = 4096;

}  // namespace

std::string HookDeferralPath(const std::string& work_dir) {
  return fs::Join({work_dir, kDeferralName});
}

std::optional<HookDeferral> ReadHookDeferral(const std::string& work_dir) {
  auto text = fs::ReadSmallFile(HookDeferralPath(work_dir), kMaxDeferralSize);
  // A read error, a missing file, or a damaged or incomplete record all read as no deferral.
  if (!text || !*text) return std::nullopt;
  HookDeferral deferral;
  int64_t since_ms = -1;
  json::Fields fields;
  fields.String("version", &deferral.version)
      .String("sha256", &deferral.sha256)
      .Int64("since_unix_ms", &since_ms);
  if (!json::ReadObject(**text, fields) || since_ms < 0 || deferral.sha256.empty()) {
    return std::nullopt;
  }
  deferral.since = std::chrono::system_clock::time_point(std::chrono::milliseconds(since_ms));
  return deferral;
}

Result<HookDeferral> RecordHookDeferral(const std::string& work_dir, const std::string& version,
                                        const std::string& sha256,
                                        std::chrono::system_clock::time_point now) {
  // A matching record whose start lies in the future is not kept, and a fresh one dated now
  // replaces it.
  if (std::optional<HookDeferral> found = ReadHookDeferral(work_dir);
      found && found->version == version && ascii::EqualFold(found->sha256, sha256) &&
      found->since <= now) {
    return *found;
  }
  const HookDeferral fresh{version, ascii::ToLower(sha256), now};
  if (Status made = fs::MkdirAll(work_dir, 0755); !made) return Fail(std::move(made.error()));
  const int64_t since_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .String("version", fresh.version)
                               .String("sha256", fresh.sha256)
                               .Int64("since_unix_ms", since_ms)
                               .Finish() +
                           "\n";
  if (Status written = fs::ReplaceFileDurably(HookDeferralPath(work_dir), text, 0644); !written) {
    return Fail(std::move(written.error()));
  }
  return fresh;
}

Status ClearHookDeferral(const std::string& work_dir) {
  const std::string path = HookDeferralPath(work_dir);
  // A file that is already gone, or a path that runs through something that isn't a directory,
  // counts as cleared.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Fail(PathError("remove", path, errno));
  }
  return {};
}

}  // namespace kolvo::updater
