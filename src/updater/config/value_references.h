#pragma once
// Where the configuration's $NAME and ${NAME} references stand: the key of the value each one is
// in, read from the file's text before the expansion. What check-config lists as unset and what
// an error about an empty value names.

#include <string>
#include <vector>

namespace kolvo::updater {

struct ValueReference {
  // The dotted key of the mapping entry whose value holds it ("node.node_secret"; a list's items
  // belong to the list's key), or "line N" when the text is no YAML before the expansion.
  std::string where;
  std::string text;  // as written: "${KOLVO_NODE_SECRET}"
  std::string name;  // KOLVO_NODE_SECRET
};

// Every reference in the values of `raw`, in order. When `raw` is no YAML, every reference by its
// line instead, comment lines left out.
std::vector<ValueReference> ValueReferences(const std::string& raw);

}  // namespace kolvo::updater
