#pragma once
// The room config/: everything about the configuration file. YAML typing (config_yaml), defaults,
// validation and the resolved Settings (config), the text syntaxes users write (syntax), update
// windows and the host's zone (update_window, host_zone), and the TLS files the network settings
// name (tls_files). It includes no other room of updater/, only sshsig/ and base/.
//
// The updater's configuration: one YAML file, read once at start.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/config/env_file.h"
#include "updater/config/update_window.h"

namespace kolvo::updater {

struct PanelConfig {
  std::string api_base;
  std::string timeout;  // duration text
  // Release downloads only: the whole download (empty: panel.timeout) and the longest time
  // without a byte arriving (empty: no such limit). Duration texts.
  std::string download_timeout;
  std::string download_stall;
  // Forward proxy for the panel, manifests and releases (never the health probe), as a URL that
  // may carry credentials; empty: the environment's proxy variables.
  std::string proxy;
  // PEM bundle that replaces the system trust store for the panel, manifests and releases.
  std::string ca_file;
  // PEM bundle that replaces the system trust store for an https proxy; empty: the system's.
  std::string proxy_ca_file;
  // PEM client certificate and its unencrypted key, for servers that ask for one; both or
  // neither.
  std::string client_cert;
  std::string client_key;
  // A broken release download is resumed (in this cycle and the next) rather than started over.
  bool download_resume = false;
  // Further attempts of a broken download when download_resume is on; absent: 3.
  std::optional<int64_t> download_retries;
  // Bytes per second, with K, M, G (powers of 1000) or KiB, MiB, GiB; empty: no limit.
  std::string download_rate_limit;
};

struct NodeConfig {
  int64_t node_id = 0;
  std::string node_secret;
};

struct PathsConfig {
  std::string current_binary;
  std::string work_dir;   // downloads only: temporary, staging and partial files
  std::string state_dir;  // what the updater records about this host; default: <work_dir>.state
  std::string backup_dir;
  int64_t keep_backups = 0;  // backups kept after a new one; 0 keeps every backup
};

struct ServiceConfig {
  std::string name;
  std::vector<std::string> restart_command;
  std::string health_url;
  std::string health_timeout;   // duration text
  std::string health_interval;  // duration text
  std::string restart_timeout;  // duration text; empty or zero: no limit of its own
  bool skip_restart = false;
  bool skip_health_check = false;
  std::optional<bool> rollback_on_failure;  // absent and false differ

  // Health verdict beyond the URL. A command probed like health_url (either or both; both must
  // pass), program and arguments with no shell; exit status 0 passes.
  std::vector<std::string> health_command;
  // Passing probes in a row that make the verdict; absent: 1.
  std::optional<int64_t> health_successes;
  // Pause after the restart before the first probe; empty or zero: none. Duration text.
  std::string health_grace;

  // Install hooks, each a program and its arguments with no shell. pre_install runs after the
  // verification and before the backup: exit 0 goes on, exit 75 defers the update (for at most
  // defer_limit for the same release), any other end fails it. post_install runs after the
  // verdict and changes nothing of it.
  std::vector<std::string> pre_install;
  std::vector<std::string> post_install;
  std::string defer_limit;   // duration text; empty or zero: 24h
  std::string hook_timeout;  // duration text, each hook's run; empty or zero: 5m
};

struct SecurityConfig {
  std::optional<bool> require_sha256;
  std::string signature_public_key;
  // Path of an allowed_signers file; when set, every release must carry an SSH signature by a
  // key it lists. Empty: no signature check.
  std::string allowed_signers;
};

struct RuntimeConfig {
  std::string poll_interval;  // duration text
  // How long a release that was rolled back here is not tried again; empty or zero: off.
  std::string failed_release_hold;  // duration text
  // An offer whose digest is the installed binary's ends as no_update.
  bool skip_installed = false;
  // `run` waits a random part of this before its first cycle; empty or zero: no wait.
  std::string poll_jitter;   // duration text
  std::string metrics_file;  // Prometheus text file written after every cycle; empty: none

  // Maintenance windows, "DAYS HH:MM-HH:MM" each: outside them a release is downloaded and
  // verified but not installed. Empty: always open.
  std::vector<std::string> update_window;
  // The zone of the windows' wall clock, from the system's tz database; empty: the host's own.
  std::string update_window_tz;
};

// Each field is spelled like its key in the file: `config.panel.api_base` is panel.api_base.
struct Config {
  PanelConfig panel;
  NodeConfig node;
  PathsConfig paths;
  ServiceConfig service;
  SecurityConfig security;
  RuntimeConfig runtime;
  std::string raw_path;  // the path LoadConfig was called with; not settable from the file
  // The file's text as read, before the expansion: what `run` reviews at its start without
  // reading the file a second time (it may be a pipe, or changed since). Not settable either.
  std::string raw_text;
  // What raw_text's references were expanded from, for the messages about those that gave
  // nothing. Not settable either.
  Environment environment;
};

inline constexpr const char* kDefaultConfigPath = "/etc/kolvo-node/updater.yaml";

// The configuration as the program uses it, built once from a Config that Validate accepted:
// durations as std::chrono values with every default applied, the tri-state settled. The text of
// a setting stays in Config, for the messages that quote it.
struct Settings {
  std::chrono::nanoseconds panel_timeout;        // panel.timeout: each panel call and health probe
  std::chrono::nanoseconds download_timeout;     // panel.download_timeout, else panel.timeout
  std::chrono::nanoseconds download_stall;       // panel.download_stall; zero: no such limit
  std::chrono::nanoseconds restart_timeout;      // service.restart_timeout; max: no limit
  std::chrono::nanoseconds health_timeout;       // service.health_timeout
  std::chrono::nanoseconds health_interval;      // service.health_interval
  std::chrono::nanoseconds poll_interval;        // runtime.poll_interval
  std::chrono::nanoseconds poll_jitter;          // runtime.poll_jitter; zero: none
  std::chrono::nanoseconds failed_release_hold;  // runtime.failed_release_hold; zero: off
  // security.require_sha256, absent read as true: an update without a digest is refused.
  bool require_sha256 = true;
  // service.rollback_on_failure is present and false: together with an action that says false
  // too, a failed update stays in place.
  bool rollback_switched_off = false;
  bool download_resume = false;      // panel.download_resume
  int download_retries = 0;          // panel.download_retries; zero unless resume is on
  uint64_t download_rate_limit = 0;  // panel.download_rate_limit in bytes a second; zero: none

  int health_successes = 1;                 // service.health_successes
  std::chrono::nanoseconds health_grace{};  // service.health_grace; zero: none
  std::chrono::nanoseconds defer_limit{};   // service.defer_limit
  std::chrono::nanoseconds hook_timeout{};  // service.hook_timeout
  // runtime.update_window in runtime.update_window_tz; none set: always open.
  UpdateWindows update_window;
};

// What a duration setting that is blank, unreadable, zero or negative falls back to.
inline constexpr std::chrono::seconds kDefaultPanelTimeout{10};
inline constexpr std::chrono::seconds kDefaultHealthTimeout{30};
inline constexpr std::chrono::seconds kDefaultHealthInterval{1};
inline constexpr std::chrono::seconds kDefaultPollInterval{60};
inline constexpr std::chrono::hours kDefaultDeferLimit{24};
inline constexpr std::chrono::minutes kDefaultHookTimeout{5};
inline constexpr int kDefaultDownloadRetries = 3;
// A verdict that needs more passes in a row than this is a typing slip, not a policy.
inline constexpr int kMaxHealthSuccesses = 1000;
// More attempts than this only repeat a failure a server keeps making.
inline constexpr int kMaxDownloadRetries = 100;

// The state directory a configuration without paths.state_dir gets: "<work_dir>.state", beside
// the work directory and never inside it, so that configurations with different work directories
// keep different states, and one written before the key existed keeps its own. Empty when none
// can be derived (a work directory of "/").
std::string DefaultStateDir(const std::string& work_dir);

// The typed view of `config`.
Settings Resolve(const Config& config);

// Reads `path` and the environment file `env_file` names, expands environment references from
// both (Environment), parses the YAML, sets raw_path, applies the defaults and validates, and then
// checks the files the network settings name (CheckTLSFiles). A read or parse failure returns
// that error unchanged; a validation failure returns every problem joined by "; ".
Result<Config> LoadConfig(const std::string& path, const EnvironmentFileChoice& env_file);

// LoadConfig for the operator's local commands (`rollback`): a configuration whose only fault is
// a missing node.node_secret (the environment file of the unit not loaded in this shell) loads,
// for a command that then cannot tell the panel, and says so.
Result<Config> LoadConfigWithoutSecret(const std::string& path,
                                       const EnvironmentFileChoice& env_file);

// Reads `path` as LoadConfig does and applies the defaults, without validating it or checking
// the files it names: for commands that only look at this host's files (`status`), which an
// operator runs from a shell where the node secret's variable is not set.
Result<Config> ReadConfigUnchecked(const std::string& path, const EnvironmentFileChoice& env_file);

// A key of the file that the program does not read, e.g. "security.allowed_signer", with the
// known key of its mapping that it most likely means ("security.allowed_signers"), if any.
struct UnknownKey {
  std::string key;
  int line = 0;
  std::string suggestion;
};

// ReadConfigUnchecked for a text already read from `path`, expanded from `env`.
Result<Config> ConfigFromText(const std::string& path, std::string raw, const Environment& env);

// Parses YAML text (already expanded) into a fresh record; exposed for tests. Unknown keys are
// ignored, and listed in `unknown` when it is given.
Result<Config> ParseConfigYAML(const std::string& text, std::vector<UnknownKey>* unknown = nullptr);

void ApplyDefaults(Config& config);
// Every problem ValidationProblems finds, joined by "; ".
Status Validate(const Config& config);
// What makes `config` unusable, one text per problem, each naming its key.
std::vector<std::string> ValidationProblems(const Config& config);

// A duration setting: `fallback` when the text is blank, malformed, zero or negative.
std::chrono::nanoseconds ParseDuration(const std::string& value, std::chrono::nanoseconds fallback);

}  // namespace kolvo::updater
