#pragma once
// `unhold`: the operator ends holds, those a failure here left and those of their own rollback,
// so that the next cycle may install the release again.

#include <string>

#include "base/error.h"
#include "updater/config/env_file.h"

namespace kolvo::updater {

// Ends the holds of `version` (or of a digest given in its place), or every hold when `version`
// is empty, with the configuration at `config_path`. Returns the lines to print, one per release
// let go, or why nothing was released.
Result<std::string> Unhold(const std::string& config_path, const EnvironmentFileChoice& env_file,
                           const std::string& version);

}  // namespace kolvo::updater
