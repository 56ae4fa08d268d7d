#pragma once
// The panel's instruction to a node, its normalisation, merging and JSON form.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kolvo::updater {

struct UpdateAction {
  std::string Action;                // "action"
  std::string Version;               // "version"
  std::string Channel;               // "channel"
  std::string Arch;                  // "arch"
  std::string ManifestURL;           // "manifest_url"
  std::string DownloadURL;           // "download_url"
  std::string SHA256;                // "sha256"
  std::string Signature;             // "signature"
  std::string RestartStrategy;       // "restart_strategy"
  int64_t HealthTimeoutSeconds = 0;  // "health_timeout_seconds"
  bool RollbackOnFailure = false;    // "rollback_on_failure"
  std::string Changelog;             // "changelog"

  bool operator==(const UpdateAction&) const = default;
};

UpdateAction normalizeAction(UpdateAction action);
UpdateAction mergeAction(const UpdateAction& base, const UpdateAction& overlay);

// The record's JSON keys for the reader; the fields point into `action`.
json::Fields ActionJSONFields(UpdateAction& action);

// The indented JSON form printed by `check`, without the final line feed.
std::string ActionToIndentedJSON(const UpdateAction& action);

}  // namespace kolvo::updater
