// The configuration loader, as LoadConfig runs it on a file's text: expansion, YAML typing,
// defaults, validation.
//
// Properties:
// - expansion with no variable set keeps only characters of the text, in their order, and a
//   text without "$" unchanged; a leading reference gives its value verbatim (never expanded
//   again) and leaves the rest to expand as it would alone;
// - the YAML reader fails only with "yaml: " messages, and never throws;
// - after the defaults every defaulted setting holds text, both tri-states a value, the base URL
//   no leading blank and no trailing "/"; the defaults applied twice change nothing else;
// - a configuration that validates has a node id above 0, a secret, a base URL the request rule
//   accepts, four well-formed durations and three paths; a failing one says why in a message
//   list without empty ends; every duration the program uses is positive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "base/text.h"
#include "check.h"
#include "updater/config/config.h"
#include "updater/config/syntax.h"

namespace {

using kolvo::updater::Config;

// The one variable the target sets; its value holds references that must stay as they are.
constexpr const char* kName = "KOLVO_FUZZ_VALUE";
constexpr std::string_view kValue = "${KOLVO_FUZZ_VALUE}$HOME $";

auto Fields(const Config& c) {
  return std::tie(c.panel.api_base, c.panel.timeout, c.node.node_id, c.node.node_secret,
                  c.paths.current_binary, c.paths.work_dir, c.paths.backup_dir, c.service.name,
                  c.service.restart_command, c.service.health_url, c.service.health_timeout,
                  c.service.health_interval, c.service.skip_restart, c.service.skip_health_check,
                  c.service.rollback_on_failure, c.security.require_sha256,
                  c.security.signature_public_key, c.runtime.poll_interval, c.raw_path);
}

bool IsSubsequence(std::string_view part, std::string_view whole) {
  size_t i = 0;
  for (const char c : whole) {
    if (i < part.size() && part[i] == c) ++i;
  }
  return i == part.size();
}

void CheckExpansion(std::string_view text) {
  ::unsetenv(kName);
  const std::string bare = kolvo::updater::ExpandEnvironment(text);
  KOLVO_FUZZ_CHECK(IsSubsequence(bare, text));
  if (text.find('$') == std::string_view::npos) KOLVO_FUZZ_CHECK(bare == text);

  ::setenv(kName, std::string(kValue).c_str(), 1);
  const std::string alone = kolvo::updater::ExpandEnvironment(text);
  const std::string led =
      kolvo::updater::ExpandEnvironment("${" + std::string(kName) + "}" + std::string(text));
  KOLVO_FUZZ_CHECK(led == std::string(kValue) + alone);
}

void CheckDurations(const Config& c) {
  using std::chrono::nanoseconds;
  for (const std::string* text : {&c.panel.timeout, &c.service.health_timeout,
                                  &c.service.health_interval, &c.runtime.poll_interval}) {
    KOLVO_FUZZ_CHECK(kolvo::updater::ParseDuration(*text, nanoseconds(7)) > nanoseconds(0));
  }
}

void CheckDefaultsAndValidation(Config config) {
  kolvo::updater::ApplyDefaults(config);
  KOLVO_FUZZ_CHECK(!config.panel.api_base.ends_with('/'));
  for (const std::string* text :
       {&config.panel.timeout, &config.paths.current_binary, &config.paths.work_dir,
        &config.paths.backup_dir, &config.service.name, &config.service.health_timeout,
        &config.service.health_interval, &config.runtime.poll_interval}) {
    KOLVO_FUZZ_CHECK(!text->empty());
  }
  KOLVO_FUZZ_CHECK(config.service.rollback_on_failure.has_value());
  KOLVO_FUZZ_CHECK(config.security.require_sha256.has_value());
  // The base URL is trimmed before its slashes go, so "x /" keeps the blank it ends up with; a
  // second round would take it, and that field alone.
  const std::string_view trimmed = kolvo::TrimSpace(config.panel.api_base);
  KOLVO_FUZZ_CHECK(config.panel.api_base.empty() ||
                   (!trimmed.empty() && trimmed.data() == config.panel.api_base.data()));
  Config twice = config;
  kolvo::updater::ApplyDefaults(twice);
  twice.panel.api_base = config.panel.api_base;
  KOLVO_FUZZ_CHECK(Fields(twice) == Fields(config));
  CheckDurations(config);

  const kolvo::Status valid = kolvo::updater::Validate(config);
  if (valid) {
    KOLVO_FUZZ_CHECK(config.node.node_id > 0);
    KOLVO_FUZZ_CHECK(!kolvo::IsBlank(config.node.node_secret));
    KOLVO_FUZZ_CHECK(kolvo::updater::CheckRequestTarget(config.panel.api_base));
    for (const std::string* text :
         {&config.panel.timeout, &config.service.health_timeout, &config.service.health_interval,
          &config.runtime.poll_interval}) {
      KOLVO_FUZZ_CHECK(kolvo::updater::ParseDurationText(*text).has_value());
    }
    for (const std::string* path :
         {&config.paths.current_binary, &config.paths.work_dir, &config.paths.backup_dir}) {
      KOLVO_FUZZ_CHECK(!kolvo::IsBlank(*path));
    }
  } else {
    const std::string& message = valid.error().message();
    KOLVO_FUZZ_CHECK(!message.empty() && !message.starts_with("; ") && !message.ends_with("; "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckExpansion(text);

  // The target's own variable stays set, so references to it in the text reach the parser.
  const std::string expanded = kolvo::updater::ExpandEnvironment(text);
  auto parsed = kolvo::updater::ParseConfigYAML(expanded);
  if (!parsed) {
    KOLVO_FUZZ_CHECK(parsed.error().message().starts_with("yaml: "));
    return 0;
  }
  KOLVO_FUZZ_CHECK(parsed->raw_path.empty());
  CheckDefaultsAndValidation(*parsed);
  return 0;
}

// Expansion must see only the target's own variable: the rest of the environment is cleared.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::clearenv();
  return 0;
}
