#pragma once
// `check`: the panel asked once, outside any cycle, and its answer shown as the updater
// understands it. Nothing is downloaded and nothing is reported.

#include <string>

#include "base/error.h"
#include "updater/config/env_file.h"

namespace kolvo::updater {

// Loads the configuration at `config_path`, asks the panel what this host should run, and returns
// the normalised action as indented JSON with its newline.
Result<std::string> AskPanel(const std::string& config_path, const EnvironmentFileChoice& env_file);

}  // namespace kolvo::updater
