#pragma once
// The updater's configuration: one YAML file, read once at start.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolvo::updater {

struct PanelConfig {
  std::string APIBase;  // panel.api_base
  std::string Timeout;  // panel.timeout (duration text)
};

struct NodeConfig {
  int64_t NodeID = 0;      // node.node_id
  std::string NodeSecret;  // node.node_secret
};

struct PathsConfig {
  std::string CurrentBinary;  // paths.current_binary
  std::string WorkDir;        // paths.work_dir
  std::string BackupDir;      // paths.backup_dir
};

struct ServiceConfig {
  std::string Name;                         // service.name
  std::vector<std::string> RestartCommand;  // service.restart_command
  std::string HealthURL;                    // service.health_url
  std::string HealthTimeout;                // service.health_timeout (duration text)
  std::string HealthInterval;               // service.health_interval (duration text)
  bool SkipRestart = false;                 // service.skip_restart
  bool SkipHealthCheck = false;             // service.skip_health_check
  std::optional<bool> RollbackOnFailure;    // service.rollback_on_failure (absent vs false)
};

struct SecurityConfig {
  std::optional<bool> RequireSHA256;  // security.require_sha256
  std::string SignaturePublicKey;     // security.signature_public_key
};

struct RuntimeConfig {
  std::string PollInterval;  // runtime.poll_interval (duration text)
};

struct Config {
  PanelConfig Panel;
  NodeConfig Node;
  PathsConfig Paths;
  ServiceConfig Service;
  SecurityConfig Security;
  RuntimeConfig Runtime;
  std::string RawPath;  // the path LoadConfig was called with; not settable from the file
};

inline constexpr const char* kDefaultConfigPath = "/etc/kolvo-node/updater.yaml";

// Reads `path`, expands environment references, parses the YAML, sets RawPath, applies the
// defaults and validates. A read or parse failure returns that error unchanged; a validation
// failure returns every problem joined by "; ".
Result<Config> LoadConfig(const std::string& path);

// Parses YAML text (already expanded) into a fresh record; exposed for tests.
Result<Config> ParseConfigYAML(const std::string& text);

void applyDefaults(Config& config);
Status Validate(const Config& config);

// A duration setting: `fallback` when the text is blank, malformed, zero or negative.
std::chrono::nanoseconds parseDuration(const std::string& value, std::chrono::nanoseconds fallback);

}  // namespace kolvo::updater
