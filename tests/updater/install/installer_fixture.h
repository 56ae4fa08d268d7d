#pragma once
// A configuration whose paths all lie in one temporary directory, for the installer tests.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "updater/config/config.h"

namespace kolvo::updater {

inline Config InstallerConfig(const testing::TempDir& dir) {
  Config cfg;
  cfg.panel.timeout = "10s";
  cfg.paths.work_dir = dir.Join("work");
  cfg.paths.backup_dir = dir.Join("backup");
  cfg.paths.current_binary = dir.Join("bin/kolvo-node");
  cfg.service.health_timeout = "30s";
  cfg.service.health_interval = "10ms";
  return cfg;
}

// The names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kolvo::updater
