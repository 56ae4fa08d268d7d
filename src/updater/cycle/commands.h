#pragma once
// The cycle's commands as the front door calls them: `once`, `run` and `rollback`, each from the
// path of its configuration file, loaded as that command must load it, with its log lines on
// standard output.

#include <string>

#include "base/error.h"
#include "updater/config/env_file.h"

namespace kolvo::updater {

// `once`: one update cycle.
Status UpdateOnce(const std::string& config_path, const EnvironmentFileChoice& env_file);

// `run`: the service, until SIGINT or SIGTERM. Call it before any other thread exists: it blocks
// both signals first, so that every later thread inherits the mask. A state directory that is
// unsafe to use stops it before its first request.
Status Serve(const std::string& config_path, const EnvironmentFileChoice& env_file);

// `rollback`: puts back the newest backup, or `to` (a backup's name or path), and returns what to
// tell the operator. A configuration whose only fault is a missing secret is enough.
Result<std::string> OperatorRollback(const std::string& config_path,
                                     const EnvironmentFileChoice& env_file, const std::string& to);

}  // namespace kolvo::updater
