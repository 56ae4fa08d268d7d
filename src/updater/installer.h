#pragma once
// The installer: downloads and verifies releases, backs up, installs and restores the node
// binary, restarts the service and waits for it to become healthy. It never logs.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "updater/action.h"
#include "updater/config.h"

namespace kolvo::updater {

struct Download {
  std::string stagingPath;
  std::string digest;  // SHA-256 of the staging file, 64 lower-case hexadecimal characters
};

class Installer {
 public:
  explicit Installer(const Config& cfg);

  Result<updater::Download> Download(const Context& ctx, const UpdateAction& action);
  Status Verify(const std::string& stagingPath, const std::string& digest,
                const UpdateAction& action) const;

  Result<std::string> BackupCurrent(const UpdateAction& action);
  Status Install(const std::string& stagingPath);
  Status Restore(const std::string& backupPath);

  Status Restart(const Context& ctx, const UpdateAction& action);
  Status WaitHealthy(const Context& ctx, const UpdateAction& action);

 private:
  Config cfg;
  HttpClient httpClient;
};

Installer NewInstaller(const Config& cfg);

// A text made fit for a file name: [A-Za-z0-9._-] kept, every other character one "_",
// "unknown" when nothing is left.
std::string safeFilePart(std::string_view text);
// The first value that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// The current time in UTC as 20250102T030405Z.
std::string CompactUTCStamp();

}  // namespace kolvo::updater
