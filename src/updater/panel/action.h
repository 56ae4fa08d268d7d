#pragma once
// The panel's instruction to a node, its normalisation, merging and JSON form.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kolvo::updater {

// Each field is spelled like its JSON key.
struct UpdateAction {
  std::string action;
  std::string version;
  std::string channel;
  std::string arch;
  std::string manifest_url;
  std::string download_url;
  std::string sha256;
  std::string signature;
  std::string restart_strategy;
  int64_t health_timeout_seconds = 0;
  bool rollback_on_failure = false;
  std::string changelog;

  bool operator==(const UpdateAction&) const = default;
};

UpdateAction NormalizeAction(UpdateAction action);
UpdateAction MergeAction(const UpdateAction& base, const UpdateAction& overlay);

// The record's JSON keys for the reader; the fields point into `action`.
json::Fields ActionJSONFields(UpdateAction& action);

// The indented JSON form printed by `check`, without the final line feed.
std::string ActionToIndentedJSON(const UpdateAction& action);

}  // namespace kolvo::updater
