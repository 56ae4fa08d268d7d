#pragma once
// `check-config`: the configuration read as `run` reads it, and the mistakes that would otherwise
// show only when the next release arrives: keys the program does not know (and so ignores),
// environment references that expand to nothing, what the next update needs of this host, and the
// settings that decide how safe an update is. Local files only: no network, no lock.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/config/config.h"
#include "updater/config/env_file.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

struct ConfigReview {
  // The configuration cannot be used as it is, or the next update will fail on this host.
  std::vector<std::string> errors;
  // Probably not what was meant: unknown keys, references that expand to nothing.
  std::vector<std::string> warnings;
  // Worth knowing, not a problem of the file: how the last cycle ended when it failed.
  std::vector<std::string> notes;
  // The effective settings that decide how safe an update is, one "name: value" line each; empty
  // when the file could not be read.
  std::vector<std::string> safety;

  // Errors and warnings together: what `run` shows when it is not zero.
  std::vector<std::string> Problems() const;
};

// Reviews the file at `path` in the environment of this process and the environment file
// `env_file` names.
ConfigReview ReviewConfig(const std::string& path, const EnvironmentFileChoice& env_file);
// The same for a configuration already loaded (`run`), from the text it was read from: the
// file is not read again.
ConfigReview ReviewLoadedConfig(const Config& config);

// The report of `check-config`: errors, warnings and notes, one line each and grouped in that
// order, then the safety settings and a last line with the counts.
std::string ConfigReviewText(const std::string& path, const ConfigReview& review);

// `check-config` as the command ends: the report to print, and, when the review found errors, the
// failure that follows it ("PATH has 2 errors").
struct ConfigCheck {
  std::string report;
  Status result;
};
ConfigCheck CheckConfig(const std::string& path, const EnvironmentFileChoice& env_file);

// What `run` found in the configuration in force, kept in the state directory for `status`.
struct ConfigProblems {
  std::chrono::system_clock::time_point checked_at;
  std::vector<std::string> problems;
  // When `run` loaded the configuration in force: at its start, or at the last reload.
  std::optional<std::chrono::system_clock::time_point> loaded_at;
  // Why the file on disk is not the one in force, and since when; empty while it is.
  std::string refused;
  std::optional<std::chrono::system_clock::time_point> refused_at;
};
// Replaces the record (the directory is made when missing).
Status WriteConfigProblems(const StateDir& state, const ConfigProblems& found);
// The record; nothing when there is none or it cannot be read.
std::optional<ConfigProblems> ReadConfigProblems(const StateDir& state);

}  // namespace kolvo::updater
