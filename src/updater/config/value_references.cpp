/*
 * Lists the $NAME references in a configuration text, each with where it stands. The text is first
 * loaded as YAML, and every scalar is walked with its dotted key. If loading or the walk throws,
 * the partial list is dropped and the raw text is scanned instead; each reference is then labelled
 * by line number, and those on lines whose first non-blank character is '#' are skipped.
 */
#include "updater/config/value_references.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <string_view>

#include "base/text.h"
#include "updater/config/syntax.h"

namespace kolvo::updater {
namespace {

// Calls `visit(key, scalar)` for every scalar of the document, with the dotted key of the
// mapping entry it belongs to (a list's items belong to the list's key).
void ForEachScalar(const YAML::Node& node, const std::string& key,
                   const std::function<void(const std::string&, const std::string&)>& visit) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      visit(key, node.Scalar());
      break;
    case YAML::NodeType::Sequence:
      for (const YAML::Node& item : node)
        ForEachScalar(item, key, visit);
      break;
    case YAML::NodeType::Map:
      for (const auto& entry : node) {
        // A key that is not a scalar, such as a mapping used as a key, is shown as "?".
        const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "?";
        ForEachScalar(entry.second, key.empty() ? name : key + "." + name, visit);
      }
      break;
    // Null and undefined nodes hold no text to scan.
    default:
      break;
  }
}

ValueReference At(std::string where, const EnvironmentReference& ref) {
  return ValueReference{std::move(where), std::string(ref.text), std::string(ref.name)};
}

}  // namespace

std::vector<ValueReference> ValueReferences(const std::string& raw) {
  std::vector<ValueReference> found;
  try {
    ForEachScalar(YAML::Load(raw), "", [&](const std::string& key, const std::string& scalar) {
      for (const EnvironmentReference& ref : FindEnvironmentReferences(scalar))
        found.push_back(At(key, ref));
    });
    return found;
  } catch (const std::exception&) {
    // Results already gathered before the throw are discarded, so the fallback does not list them
    // twice.
    found.clear();
  }
  size_t line_start = 0;
  int line = 1;
  for (const EnvironmentReference& ref : FindEnvironmentReferences(raw)) {
    for (size_t i = line_start; i < ref.offset; ++i) {
      if (raw[i] == '\n') ++line, line_start = i + 1;
    }
    const std::string_view before = TrimSpace(std::string_view(raw).substr(line_start));
    // Only whole-line comments are skipped; a reference after a '#' later on a value line is still
    // listed.
    if (before.starts_with('#')) continue;
    found.push_back(At("line " + std::to_string(line), ref));
  }
  return found;
}

}  // namespace kolvo::updater
