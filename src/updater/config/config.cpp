/*
 * Turns the updater's YAML file into a checked Config and then into Settings. ReadConfigUnchecked
 * reads the file and the environment file, and ConfigFromText expands the references, parses,
 * keeps the raw text and environment and applies defaults; LoadConfig then runs Validate and the
 * TLS file check, while LoadConfigWithoutSecret drops only the missing-secret problem before the
 * same file check. ValidationProblems gathers one text per fault, using the kept raw text and
 * environment to explain values that references left empty. Resolve expects a Config that Validate
 * accepted, since its fallbacks quietly replace text Validate would reject.
 */
#include "updater/config/config.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http.h"
#include "base/text.h"
#include "updater/config/syntax.h"
#include "updater/config/tls_files.h"
#include "updater/config/value_references.h"

namespace kolvo::updater {

namespace {

// Shared by ValidationProblems and the filter in LoadConfigWithoutSecret; the filter matches it as
// a prefix because EmptyBecause may append a reason to it.
constexpr std::string_view kSecretRequired = "node.node_secret is required";

// When `key`'s value is empty because the references in it gave nothing, what each of them is:
// ": ${NAME} is not set in the environment nor in FILE". Empty otherwise.
std::string EmptyBecause(const Config& config, std::string_view key) {
  std::string because;
  // References are found in the unexpanded text, and only those whose place is exactly `key`
  // count.
  for (const ValueReference& ref : ValueReferences(config.raw_text)) {
    if (ref.where != key) continue;
    const std::string absence = config.environment.Absence(ref.name);
    // One reference that did resolve means the emptiness has another cause, so no explanation is
    // given at all rather than a partial one.
    if (absence.empty()) return "";  // the value is not empty for want of this one
    // Reasons are joined as ": ${A} <absence>, ${B} <absence>"; a key with no references yields an
    // empty string.
    because += (because.empty() ? ": " : ", ") + ref.text + " " + absence;
  }
  return because;
}

// Every problem joined by "; ", as one error; none when there is none.
Status ProblemsStatus(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  std::string text = problems.front();
  for (size_t i = 1; i < problems.size(); ++i)
    text += "; " + problems[i];
  return Fail(std::move(text));
}

// Whether `path` is `dir` or lies inside it, both absolute and clean.
bool Within(const std::string& path, const std::string& dir) {
  // The "/" after dir keeps siblings apart: "/var/lib/r2" is not within "/var/lib/r", while
  // "/var/lib/r/s" is; a dir of "/" contains every path.
  return path == dir || dir == "/" || path.starts_with(dir + "/");
}

}  // namespace

Result<Config> LoadConfig(const std::string& path, const EnvironmentFileChoice& env_file) {
  Result<Config> config = ReadConfigUnchecked(path, env_file);
  if (!config) return Fail(std::move(config.error()));
  // The TLS files are looked at only once every other setting is valid.
  if (auto valid = Validate(*config); !valid) return Fail(std::move(valid.error()));
  if (auto files = CheckTLSFiles(config->panel); !files) return Fail(std::move(files.error()));
  return config;
}

Result<Config> LoadConfigWithoutSecret(const std::string& path,
                                       const EnvironmentFileChoice& env_file) {
  Result<Config> config = ReadConfigUnchecked(path, env_file);
  if (!config) return Fail(std::move(config.error()));
  std::vector<std::string> problems = ValidationProblems(*config);
  // Every other problem still fails the load, e.g. an invalid panel.api_base.
  std::erase_if(problems,
                [](const std::string& problem) { return problem.starts_with(kSecretRequired); });
  if (Status valid = ProblemsStatus(problems); !valid) return Fail(std::move(valid.error()));
  if (auto files = CheckTLSFiles(config->panel); !files) return Fail(std::move(files.error()));
  return config;
}

Result<Config> ReadConfigUnchecked(const std::string& path, const EnvironmentFileChoice& env_file) {
  auto raw = fs::ReadFile(path);
  if (!raw) return Fail(std::move(raw.error()));
  // Read after the config file, so a missing config file is reported before any fault of the
  // environment file.
  Result<Environment> env = Environment::Read(env_file);
  if (!env) return Fail(std::move(env.error()));
  return ConfigFromText(path, std::move(*raw), *env);
}

Result<Config> ConfigFromText(const std::string& path, std::string raw, const Environment& env) {
  // Expansion uses env, but the unexpanded text is what gets stored, so references can be traced
  // back later.
  auto parsed = ParseConfigYAML(env.Expand(raw));
  if (!parsed) return Fail(std::move(parsed.error()));
  Config config = std::move(*parsed);
  config.raw_path = path;
  config.raw_text = std::move(raw);
  config.environment = env;
  // Defaults only; callers that need checks run Validate themselves.
  ApplyDefaults(config);
  return config;
}

void ApplyDefaults(Config& config) {
  std::string_view base = TrimSpace(config.panel.api_base);
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  config.panel.api_base = std::string(base);

  // Only empty texts get a default: a value of blanks stays and is reported by Validate.
  auto fill = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  fill(config.panel.timeout, "10s");
  fill(config.paths.current_binary, "/usr/local/bin/kolvo-node");
  fill(config.paths.work_dir, "/var/lib/kolvo-node/releases");
  fill(config.paths.backup_dir, "/var/lib/kolvo-node/backups");
  // Runs after work_dir's default, so the default configuration gets
  // "/var/lib/kolvo-node/releases.state"; a work_dir of only blanks gets no state_dir and is
  // reported as blank.
  if (config.paths.state_dir.empty() && !IsBlank(config.paths.work_dir)) {
    config.paths.state_dir = DefaultStateDir(config.paths.work_dir);
  }
  fill(config.service.name, "kolvo-node");
  fill(config.service.health_timeout, "30s");
  fill(config.service.health_interval, "1s");
  fill(config.runtime.poll_interval, "60s");

  // For a std::optional, ! tests presence: only an absent flag becomes true, an explicit false
  // stays.
  if (!config.service.rollback_on_failure) config.service.rollback_on_failure = true;
  if (!config.security.require_sha256) config.security.require_sha256 = true;
}

std::string DefaultStateDir(const std::string& work_dir) {
  std::string base = fs::Clean(work_dir);
  // "." and ".." name a directory by its place, not by a name a suffix could be added to.
  if (base == "." || base == ".." || base.ends_with("/..")) base = fs::Absolute(base);
  // Returning empty leaves state_dir unset, which ValidationProblems reports as required when
  // work_dir is "/".
  if (base == "/") return "";
  return base + ".state";
}

Status Validate(const Config& config) {
  return ProblemsStatus(ValidationProblems(config));
}

std::vector<std::string> ValidationProblems(const Config& config) {
  std::vector<std::string> problems;
  if (config.node.node_id <= 0) {
    problems.push_back("node.node_id must be > 0" + EmptyBecause(config, "node.node_id"));
  }
  if (IsBlank(config.node.node_secret)) {
    problems.push_back(std::string(kSecretRequired) + EmptyBecause(config, "node.node_secret"));
  }
  if (IsBlank(config.panel.api_base)) {
    problems.push_back("panel.api_base is required" + EmptyBecause(config, "panel.api_base"));
  } else if (auto target = CheckRequestTarget(config.panel.api_base); !target) {
    problems.push_back("panel.api_base invalid: " + target.error().message());
  }

  const std::pair<const char*, const std::string*> durations[] = {
      {"panel.timeout", &config.panel.timeout},
      {"service.health_timeout", &config.service.health_timeout},
      {"service.health_interval", &config.service.health_interval},
      {"runtime.poll_interval", &config.runtime.poll_interval},
  };
  for (const auto& [key, text] : durations) {
    // Only unreadable text fails; zero or negative passes, and ParseDuration in Resolve replaces
    // it with its default.
    if (auto parsed = ParseDurationText(*text); !parsed) {
      problems.push_back(std::string(key) + " invalid: " + parsed.error().message());
    }
  }

  // Unlike the settings above, a limit that cannot be read must not quietly become no limit,
  // and a hold or a jitter must not quietly become none.
  const std::pair<const char*, const std::string*> optional_durations[] = {
      {"service.restart_timeout", &config.service.restart_timeout},
      {"panel.download_timeout", &config.panel.download_timeout},
      {"panel.download_stall", &config.panel.download_stall},
      {"runtime.failed_release_hold", &config.runtime.failed_release_hold},
      {"runtime.poll_jitter", &config.runtime.poll_jitter},
      {"service.health_grace", &config.service.health_grace},
      {"service.defer_limit", &config.service.defer_limit},
      {"service.hook_timeout", &config.service.hook_timeout},
  };
  for (const auto& [key, text] : optional_durations) {
    // Empty means off or the default, and zero is accepted; only a negative value or unreadable
    // text is a problem.
    if (text->empty()) continue;
    auto parsed = ParseDurationText(*text);
    if (!parsed) {
      problems.push_back(std::string(key) + " invalid: " + parsed.error().message());
    } else if (parsed->count() < 0) {
      problems.push_back(std::string(key) + " must be >= 0");
    }
  }

  if (!IsBlank(config.panel.proxy)) {
    // Checked trimmed, so surrounding spaces in the file do not fail the URL check.
    if (Status proxy = CheckProxyURL(TrimSpace(config.panel.proxy)); !proxy) {
      problems.push_back("panel.proxy invalid: " + proxy.error().message());
    }
  } else {
    // libcurl would take these unchecked, and its error would quote a password.
    for (std::string& problem : EnvironmentProxyProblems())
      problems.push_back(std::move(problem));
  }
  // Checked only when present; absent takes kDefaultDownloadRetries in Resolve, so 0 to 100 pass
  // and 101 does not.
  if (config.panel.download_retries && (*config.panel.download_retries < 0 ||
                                        *config.panel.download_retries > kMaxDownloadRetries)) {
    problems.push_back("panel.download_retries must be between 0 and " +
                       std::to_string(kMaxDownloadRetries));
  }
  if (!IsBlank(config.panel.download_rate_limit)) {
    if (auto rate = ParseByteRate(config.panel.download_rate_limit); !rate) {
      problems.push_back("panel.download_rate_limit invalid: " + rate.error().message());
    }
  }

  // Absent means 1; a present 0 is rejected, since the verdict needs at least one pass.
  if (config.service.health_successes && (*config.service.health_successes < 1 ||
                                          *config.service.health_successes > kMaxHealthSuccesses)) {
    problems.push_back("service.health_successes must be between 1 and " +
                       std::to_string(kMaxHealthSuccesses));
  }

  if (IsBlank(config.paths.current_binary)) {
    problems.emplace_back("paths.current_binary is required");
  }
  if (IsBlank(config.paths.work_dir)) problems.emplace_back("paths.work_dir is required");
  if (IsBlank(config.paths.backup_dir)) problems.emplace_back("paths.backup_dir is required");
  // The state_dir checks need a usable work_dir, so they are skipped when work_dir is blank, which
  // is reported above.
  if (!IsBlank(config.paths.work_dir)) {
    if (IsBlank(config.paths.state_dir)) {
      problems.emplace_back("paths.state_dir is required when paths.work_dir is /");
    } else if (const std::string work = fs::Absolute(config.paths.work_dir),
               state = fs::Absolute(config.paths.state_dir);
               Within(state, work)) {
      problems.emplace_back("paths.state_dir must be outside paths.work_dir");
    } else if (Within(work, state)) {
      problems.emplace_back("paths.work_dir must be outside paths.state_dir");
    }
  }
  if (config.paths.keep_backups < 0) problems.emplace_back("paths.keep_backups must be >= 0");

  // Either key alone is enough to parse, so a zone without windows is still checked.
  if (!config.runtime.update_window.empty() || !config.runtime.update_window_tz.empty()) {
    if (auto windows =
            UpdateWindows::Parse(config.runtime.update_window, config.runtime.update_window_tz);
        !windows) {
      problems.push_back(windows.error().message());
    }
  }
  return problems;
}

std::chrono::nanoseconds ParseDuration(const std::string& value,
                                       std::chrono::nanoseconds fallback) {
  if (IsBlank(value)) return fallback;
  auto parsed = ParseDurationText(value);
  // E.g. "0s" for runtime.poll_interval gives kDefaultPollInterval, 60s.
  if (!parsed || parsed->count() <= 0) return fallback;
  return *parsed;
}

namespace {

// An optional duration setting that Validate accepted: zero when it is empty.
std::chrono::nanoseconds OptionalDuration(const std::string& value) {
  if (value.empty()) return std::chrono::nanoseconds::zero();
  auto parsed = ParseDurationText(value);
  // Validate reports negative or unreadable text; here it maps to zero.
  if (!parsed || parsed->count() < 0) return std::chrono::nanoseconds::zero();
  return *parsed;
}

}  // namespace

Settings Resolve(const Config& config) {
  Settings s;
  s.panel_timeout = ParseDuration(config.panel.timeout, kDefaultPanelTimeout);
  // An empty panel.download_timeout keeps the panel's own limit for the download as well.
  s.download_timeout = ParseDuration(config.panel.download_timeout, s.panel_timeout);
  s.download_stall = OptionalDuration(config.panel.download_stall);
  // No limit unless one is set: a restart that never returns would otherwise hold the new,
  // unchecked binary live until someone stops the updater.
  s.restart_timeout =
      ParseDuration(config.service.restart_timeout, std::chrono::nanoseconds::max());
  s.health_timeout = ParseDuration(config.service.health_timeout, kDefaultHealthTimeout);
  s.health_interval = ParseDuration(config.service.health_interval, kDefaultHealthInterval);
  s.poll_interval = ParseDuration(config.runtime.poll_interval, kDefaultPollInterval);
  s.poll_jitter = OptionalDuration(config.runtime.poll_jitter);
  s.failed_release_hold = OptionalDuration(config.runtime.failed_release_hold);
  s.require_sha256 = config.security.require_sha256.value_or(true);
  // Absent counts as not switched off; only an explicit false sets this.
  s.rollback_switched_off =
      config.service.rollback_on_failure.has_value() && !*config.service.rollback_on_failure;
  s.download_resume = config.panel.download_resume;
  if (s.download_resume) {
    // Without download_resume retries stay 0; with it, an absent count gives 3 and the clamp
    // bounds it to 0..100.
    s.download_retries = static_cast<int>(std::clamp<int64_t>(
        config.panel.download_retries.value_or(kDefaultDownloadRetries), 0, kMaxDownloadRetries));
  }
  if (!IsBlank(config.panel.download_rate_limit)) {
    // Text ParseByteRate rejects becomes 0, meaning no limit.
    s.download_rate_limit = ParseByteRate(config.panel.download_rate_limit).value_or(0);
  }
  s.health_successes = static_cast<int>(
      std::clamp<int64_t>(config.service.health_successes.value_or(1), 1, kMaxHealthSuccesses));
  s.health_grace = OptionalDuration(config.service.health_grace);
  // A zero or negative defer_limit falls back to 24h, as do empty and unreadable text.
  s.defer_limit = ParseDuration(config.service.defer_limit, kDefaultDeferLimit);
  s.hook_timeout = ParseDuration(config.service.hook_timeout, kDefaultHookTimeout);
  if (!config.runtime.update_window.empty() || !config.runtime.update_window_tz.empty()) {
    s.update_window =
        UpdateWindows::Parse(config.runtime.update_window, config.runtime.update_window_tz)
            .value_or(UpdateWindows());
  }
  return s;
}

}  // namespace kolvo::updater
