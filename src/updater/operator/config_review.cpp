/*
 * Reviews a configuration file the way `run` would load it and sorts the findings into errors,
 * warnings, notes and safety lines. ReviewConfig reads the file and the environment, builds the
 * Config and passes both to Review; ReviewLoadedConfig reuses the text and environment kept in an
 * already loaded Config. Review collects unknown keys and unset references as warnings, then load,
 * validation and host-readiness failures as errors. ConfigReviewText formats a review, and
 * CheckConfig turns its error count into a failure. WriteConfigProblems and ReadConfigProblems
 * keep what `run` found as a JSON record in the state directory, which RefusalNote reads back.
 */
#include "updater/operator/config_review.h"

#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/pending_file.h"
#include "base/quote.h"
#include "base/text.h"
#include "updater/config/config.h"
#include "updater/config/value_references.h"
#include "updater/operator/host_readiness.h"
#include "updater/state/cycle_state.h"
#include "updater/state/held_releases.h"

namespace kolvo::updater {
namespace {

// The record's name inside the state directory, shared by WriteConfigProblems and
// ReadConfigProblems.
constexpr const char* kProblemsName = "config-check.json";
// Passed as the size limit when ReadConfigProblems reads the record (256 KiB).
constexpr size_t kMaxProblemsSize = 256 * 1024;

// References in the file's values that expand to nothing, and where each was looked for.
std::vector<std::string> UnsetReferences(const std::string& raw, const Environment& env) {
  std::vector<std::string> found;
  // References are taken from the raw text, before expansion, so each can still be named; only
  // those for which env.Absence gives a reason are kept, and that reason ends the sentence.
  for (const ValueReference& ref : ValueReferences(raw)) {
    if (std::string absence = env.Absence(ref.name); !absence.empty()) {
      found.push_back(ref.where + " comes from " + ref.text + ", which " + absence);
    }
  }
  return found;
}

std::vector<std::string> UnknownKeys(const std::string& expanded) {
  std::vector<UnknownKey> unknown;
  // A file that does not parse is reported by the load; its keys cannot be listed.
  (void)ParseConfigYAML(expanded, &unknown);
  std::vector<std::string> lines;
  for (const UnknownKey& key : unknown) {
    std::string line = key.key + ": unknown key";
    // With a suggestion a line reads, for example, "key: unknown key, did you mean other?";
    // without one the question is left off.
    if (!key.suggestion.empty()) line += ", did you mean " + key.suggestion + "?";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string Trimmed(const std::string& text) {
  return std::string(TrimSpace(text));
}

// One line per effective safety setting, in a fixed order: signature check, sha256, rollback,
// health check, holds, directories, restart. Most values come from Resolve(config), the rest from
// the file's own fields; nothing here fails, and an unreadable held-release record only leaves a
// count out.
std::vector<std::string> SafetySettings(const Config& config) {
  const Settings settings = Resolve(config);
  std::vector<std::string> lines;

  // allowed_signers wins over signature_public_key; with neither set, the line says only the
  // SHA-256 protects a release.
  if (!IsBlank(config.security.allowed_signers)) {
    lines.push_back("signature check: on, signers from " +
                    Trimmed(config.security.allowed_signers) + " (security.allowed_signers)");
  } else if (!IsBlank(config.security.signature_public_key)) {
    lines.push_back(
        "signature check: security.signature_public_key is set, and every release fails its "
        "verification");
  } else {
    lines.push_back(
        "signature check: off (security.allowed_signers is not set): a release needs only its "
        "SHA-256");
  }
  lines.push_back(settings.require_sha256
                      ? "sha256: required"
                      : "sha256: not required (security.require_sha256: false)");

  lines.push_back(settings.rollback_switched_off
                      ? "rollback: off when the panel's action also says so "
                        "(service.rollback_on_failure: false)"
                      : "rollback: on");

  if (config.service.skip_health_check) {
    lines.push_back("health check: none (service.skip_health_check)");
  } else if (IsBlank(config.service.health_url)) {
    lines.push_back("health check: none (service.health_url is not set)");
  } else {
    lines.push_back("health check: " + Trimmed(config.service.health_url) + ", every " +
                    Trimmed(config.service.health_interval) + " for up to " +
                    Trimmed(config.service.health_timeout) +
                    " (or the panel's health_timeout_seconds)");
  }

  // A positive failed_release_hold is shown as a duration; zero or less means a failed release is
  // offered again at once.
  std::string holds =
      settings.failed_release_hold > std::chrono::nanoseconds::zero()
          ? "a release that failed here is held for " + FormatDuration(settings.failed_release_hold)
          : "a release that failed here is tried again at the next offer "
            "(runtime.failed_release_hold is not set)";
  if (Result<std::vector<HeldRelease>> held =
          ReadHeldReleases(StateDir::ForReading(config.paths.state_dir));
      held) {
    int64_t now_held = 0;
    const auto now = std::chrono::system_clock::now();
    // Each release is passed to FindHeld alone, so has_value() adds 1 for every release still held
    // at now: with three records, two of them still held, the line ends "; 2 held now (see
    // status)".
    for (const HeldRelease& release : *held) {
      now_held +=
          FindHeld({release}, release.version, release.sha256, settings.failed_release_hold, now)
              .has_value();
    }
    if (now_held > 0) holds += "; " + std::to_string(now_held) + " held now (see status)";
  }
  lines.push_back("holds: " + holds);
  lines.push_back("state: " + config.paths.state_dir +
                  " (paths.state_dir); downloads: " + config.paths.work_dir + " (paths.work_dir)");

  if (config.service.skip_restart) {
    lines.push_back("restart: none (service.skip_restart)");
  } else {
    // With no restart_command the shown command is systemctl restart plus the first non-blank of
    // service.name and kolvo-node, as FirstNonBlank picks it.
    const std::vector<std::string> argv =
        config.service.restart_command.empty()
            ? std::vector<std::string>{"systemctl", "restart",
                                       FirstNonBlank({config.service.name, "kolvo-node"})}
            : config.service.restart_command;
    std::string command;
    // Arguments are joined by single spaces; an empty one, or one holding a space, tab, quote or
    // backslash, goes through QuoteText so its bounds stay visible.
    for (const std::string& arg : argv)
      command += (command.empty() ? "" : " ") +
                 (arg.empty() || arg.find_first_of(" \t\"'\\") != std::string::npos ? QuoteText(arg)
                                                                                    : arg);
    lines.push_back("restart: " + command + ", " +
                    (settings.restart_timeout == std::chrono::nanoseconds::max()
                         ? std::string("no time limit (service.restart_timeout is not set)")
                         : "time limit " + Trimmed(config.service.restart_timeout)));
  }
  return lines;
}

// How the last cycle ended, when it failed: a fault of this host shows here as well as in status.
std::vector<std::string> LastCycleNotes(const Config& config) {
  Result<CycleState> state = ReadCycleState(StateDir::ForReading(config.paths.state_dir));
  // Nothing is noted when the cycle state cannot be read, when the last cycle left no error, or
  // when it has no end time.
  if (!state || state->last_cycle_error.empty() || !state->last_cycle_ended) return {};
  return {"the last cycle (" + FormatUTC(*state->last_cycle_ended) + ", " +
          FirstNonBlank({state->last_cycle_reason, state->last_cycle_result}) +
          ") ended with: " + state->last_cycle_error};
}

// What a `run` beside this command said of the file when it last tried to load it: that it is
// not the configuration in force, and why.
std::optional<std::string> RefusalNote(const Config& config) {
  const std::optional<ConfigProblems> found =
      ReadConfigProblems(StateDir::ForReading(config.paths.state_dir));
  // Only a record with a non-empty refused text gives a note; each time is added only when
  // recorded, as in "run refused the file at T and uses the configuration it loaded at L: reason".
  if (!found || found->refused.empty()) return std::nullopt;
  std::string note = "run refused the file";
  if (found->refused_at) note += " at " + FormatUTC(*found->refused_at);
  note += " and uses the configuration it loaded";
  if (found->loaded_at) note += " at " + FormatUTC(*found->loaded_at);
  return note + ": " + found->refused;
}

void Append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& line : more)
    to.push_back(std::move(line));
}

// "1 error", "2 warnings".
std::string Count(size_t n, const char* what) {
  // Plural by a bare s: 0 gives "0 errors", 1 gives "1 error".
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

std::vector<std::string> ConfigReview::Problems() const {
  std::vector<std::string> all = errors;
  all.insert(all.end(), warnings.begin(), warnings.end());
  return all;
}

namespace {

// The review of the text `raw` read from `path`, expanded from `env`, and of `config`, what it
// makes (or why not).
ConfigReview Review(const std::string& raw, const Environment& env, const Result<Config>& config) {
  ConfigReview review;
  // Warnings are gathered before the load result is looked at, so unknown keys and unset
  // references are listed even when the configuration fails to load; unknown keys come first.
  Append(review.warnings, UnknownKeys(env.Expand(raw)));
  Append(review.warnings, UnsetReferences(raw, env));
  // Every check that `run` makes at its start, each reported even when an earlier one failed.
  if (!config) {
    // A failed load is then the only error: validation, host readiness, notes and safety all need
    // a Config, so safety stays empty.
    review.errors.push_back(config.error().message());
    return review;
  }
  Append(review.errors, ValidationProblems(*config));
  Append(review.errors, CheckHostReadiness(*config));
  // notes is assigned here; ReviewConfig later puts the refusal note in front of it.
  review.notes = LastCycleNotes(*config);
  review.safety = SafetySettings(*config);
  return review;
}

}  // namespace

ConfigReview ReviewConfig(const std::string& path, const EnvironmentFileChoice& env_file) {
  Result<std::string> raw = fs::ReadFile(path);
  // A file that cannot be read gives a review with that one error and nothing else, not even
  // safety lines.
  if (!raw) {
    ConfigReview review;
    review.errors.push_back(raw.error().message());
    return review;
  }
  // An environment file that cannot be used is an error of its own; the rest is reviewed as the
  // process environment alone makes it.
  Result<Environment> env = Environment::Read(env_file);
  const Result<Config> config = ConfigFromText(path, *raw, env.value_or(Environment()));
  ConfigReview review = Review(*raw, env.value_or(Environment()), config);
  // The environment file's error goes to the front, ahead of errors from the load and the checks.
  if (!env) review.errors.insert(review.errors.begin(), env.error().message());
  if (config) {
    // The refusal note needs paths.state_dir from a loaded Config, so it is skipped when the load
    // failed.
    if (std::optional<std::string> note = RefusalNote(*config)) {
      review.notes.insert(review.notes.begin(), std::move(*note));
    }
  }
  return review;
}

ConfigReview ReviewLoadedConfig(const Config& config) {
  // The Config is passed as an already successful load result, so Review goes straight on to
  // validation, host readiness, notes and safety.
  return Review(config.raw_text, config.environment, config);
}

std::string ConfigReviewText(const std::string& path, const ConfigReview& review) {
  std::string out;
  // Prefixes each line with its severity, e.g. "warning: x: unknown key"; safety lines below get
  // no prefix.
  const auto group = [&](const char* severity, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
      out += std::string(severity) + ": " + line + "\n";
  };
  group("error", review.errors);
  group("warning", review.warnings);
  group("note", review.notes);
  for (const std::string& line : review.safety)
    out += line + "\n";
  // Notes are not counted: one error and no warnings gives "PATH: 1 error, 0 warnings".
  out += path + ": " + Count(review.errors.size(), "error") + ", " +
         Count(review.warnings.size(), "warning") + "\n";
  return out;
}

ConfigCheck CheckConfig(const std::string& path, const EnvironmentFileChoice& env_file) {
  const ConfigReview review = ReviewConfig(path, env_file);
  // result stays default-constructed when there are no errors; the report is built either way.
  ConfigCheck check{ConfigReviewText(path, review), {}};
  if (!review.errors.empty()) {
    check.result = Fail(path + " has " + Count(review.errors.size(), "error"));
  }
  return check;
}

namespace {
// -1 for a time not on record.
int64_t UnixMillisOr(const std::optional<std::chrono::system_clock::time_point>& at) {
  // Missing times are written as -1, which ReadConfigProblems reads back as absent.
  if (!at) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
}
}  // namespace

Status WriteConfigProblems(const StateDir& state, const ConfigProblems& found) {
  std::string joined;
  // Problems are stored as one string joined by newlines: "a" and "b" become a, newline, b, and
  // ReadConfigProblems splits them back.
  for (const std::string& line : found.problems)
    joined += (joined.empty() ? "" : "\n") + line;
  const int64_t at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(found.checked_at.time_since_epoch())
          .count();
  // Times go out as Unix milliseconds and the object gets a trailing newline; StateDir::Write
  // stores it as the whole record.
  const std::string text = json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
                               .Int64("checked_at_unix_ms", at_ms)
                               .String("problems", joined)
                               .Int64("loaded_at_unix_ms", UnixMillisOr(found.loaded_at))
                               .String("refused", found.refused)
                               .Int64("refused_at_unix_ms", UnixMillisOr(found.refused_at))
                               .Finish() +
                           "\n";
  return state.Write(kProblemsName, text);
}

std::optional<ConfigProblems> ReadConfigProblems(const StateDir& state) {
  Result<std::optional<std::string>> text = state.Read(kProblemsName, kMaxProblemsSize);
  if (!text || !*text) return std::nullopt;
  int64_t at_ms = -1, loaded_ms = -1, refused_ms = -1;
  std::string joined;
  ConfigProblems found;
  json::Fields fields;
  fields.Int64("checked_at_unix_ms", &at_ms)
      .String("problems", &joined)
      .Int64("loaded_at_unix_ms", &loaded_ms)
      .String("refused", &found.refused)
      .Int64("refused_at_unix_ms", &refused_ms);
  // A record that is not a readable object, or whose checked time FromUnixMillis rejects, gives
  // nothing; past this line checked_at is known to convert.
  if (!json::ReadObject(**text, fields) || !FromUnixMillis(at_ms)) return std::nullopt;
  found.checked_at = *FromUnixMillis(at_ms);
  // A record written before these fields has neither time.
  if (loaded_ms >= 0) found.loaded_at = FromUnixMillis(loaded_ms);
  if (refused_ms >= 0) found.refused_at = FromUnixMillis(refused_ms);
  // Splits on newlines, one problem per piece; an empty string gives no problems.
  for (std::string_view rest = joined; !rest.empty();) {
    const size_t end = rest.find('\n');
    found.problems.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return found;
}

}  // namespace kolvo::updater
