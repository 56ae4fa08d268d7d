#pragma once
// `status`: what host_status gathers, printed as text for a terminal or as one JSON object.

#include <string>

#include "base/error.h"
#include "updater/config/env_file.h"

namespace kolvo::updater {

// Reads the configuration at `config_path` without validating it (a broken file is worth a look
// too) and returns the host's status to print. Local files only: no network, no lock.
Result<std::string> StatusReport(const std::string& config_path,
                                 const EnvironmentFileChoice& env_file, bool as_json);

}  // namespace kolvo::updater
