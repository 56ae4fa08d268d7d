/*
 * Collects, each name once in first-seen order, the variable names the configuration's text refers
 * to, then the withheld proxy variables.
 */
#include "updater/install/hook_environment.h"

#include <algorithm>

#include "updater/config/syntax.h"

namespace kolvo::updater {

std::vector<std::string> WithheldVariables(const Config& config) {
  std::vector<std::string> names;
  auto add = [&names](std::string_view name) {
    // Empty names are dropped; a repeat keeps its first position.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
  };
  for (const EnvironmentReference& ref : FindEnvironmentReferences(config.raw_text))
    add(ref.name);
  for (const char* name : kWithheldProxyVariables)
    add(name);
  return names;
}

}  // namespace kolvo::updater
