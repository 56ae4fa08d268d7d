/*
 * Loads the updater's YAML configuration from a file: the text is read, environment references in
 * it are expanded, the result is parsed, then defaults fill empty settings and Validate collects
 * every problem into one error. parseDuration turns a validated duration text into a value for its
 * callers.
 */
#include "updater/config.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "updater/syntax.h"

namespace kolvo::updater {

Result<Config> LoadConfig(const std::string& path) {
  auto raw = fs::ReadFile(path);
  if (!raw) return Fail(std::move(raw.error()));
  auto parsed = ParseConfigYAML(ExpandEnvironment(*raw));
  if (!parsed) return Fail(std::move(parsed.error()));
  Config config = std::move(*parsed);
  // Set after parsing, so nothing in the file can choose RawPath.
  config.RawPath = path;
  // Defaults come before validation, so a setting left empty is checked in its default form and
  // only texts of blanks fail as blank.
  applyDefaults(config);
  if (auto valid = Validate(config); !valid) return Fail(std::move(valid.error()));
  return config;
}

void applyDefaults(Config& config) {
  std::string_view base = TrimSpace(config.Panel.APIBase);
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  config.Panel.APIBase = std::string(base);

  // Only empty texts get a default: a value of blanks stays and is reported by Validate.
  auto fill = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  fill(config.Panel.Timeout, "10s");
  fill(config.Paths.CurrentBinary, "/usr/local/bin/kolvo-node");
  fill(config.Paths.WorkDir, "/var/lib/kolvo-node/releases");
  fill(config.Paths.BackupDir, "/var/lib/kolvo-node/backups");
  fill(config.Service.Name, "kolvo-node");
  fill(config.Service.HealthTimeout, "30s");
  fill(config.Service.HealthInterval, "1s");
  fill(config.Runtime.PollInterval, "60s");

  // For a std::optional, ! tests presence: an absent setting becomes true, an explicit false stays
  // false.
  if (!config.Service.RollbackOnFailure) config.Service.RollbackOnFailure = true;
  if (!config.Security.RequireSHA256) config.Security.RequireSHA256 = true;
}

Status Validate(const Config& config) {
  std::vector<std::string> problems;
  if (config.Node.NodeID <= 0) problems.emplace_back("node.node_id must be > 0");
  if (IsBlank(config.Node.NodeSecret)) problems.emplace_back("node.node_secret is required");
  if (IsBlank(config.Panel.APIBase)) {
    problems.emplace_back("panel.api_base is required");
  } else if (auto target = CheckRequestTarget(config.Panel.APIBase); !target) {
    problems.push_back("panel.api_base invalid: " + target.error().message());
  }

  const std::pair<const char*, const std::string*> durations[] = {
      {"panel.timeout", &config.Panel.Timeout},
      {"service.health_timeout", &config.Service.HealthTimeout},
      {"service.health_interval", &config.Service.HealthInterval},
      {"runtime.poll_interval", &config.Runtime.PollInterval},
  };
  for (const auto& [key, text] : durations) {
    // Only unreadable text fails here; a zero or negative duration passes and parseDuration later
    // swaps it for its fallback.
    if (auto parsed = ParseDurationText(*text); !parsed) {
      problems.push_back(std::string(key) + " invalid: " + parsed.error().message());
    }
  }

  if (IsBlank(config.Paths.CurrentBinary)) {
    problems.emplace_back("paths.current_binary is required");
  }
  if (IsBlank(config.Paths.WorkDir)) problems.emplace_back("paths.work_dir is required");
  if (IsBlank(config.Paths.BackupDir)) problems.emplace_back("paths.backup_dir is required");

  if (problems.empty()) return {};
  // Problems are joined in the order checked, e.g. "node.node_id must be > 0; node.node_secret is
  // required".
  std::string text = problems.front();
  for (size_t i = 1; i < problems.size(); ++i)
    text += "; " + problems[i];
  return Fail(std::move(text));
}

std::chrono::nanoseconds parseDuration(const std::string& value,
                                       std::chrono::nanoseconds fallback) {
  if (IsBlank(value)) return fallback;
  auto parsed = ParseDurationText(value);
  // E.g. "0s" or "-5s" for panel.timeout gives the 10s fallback, as does text ParseDurationText
  // rejects.
  if (!parsed || parsed->count() <= 0) return fallback;
  return *parsed;
}

}  // namespace kolvo::updater
