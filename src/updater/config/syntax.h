#pragma once
// The small text syntaxes users write in the configuration file: environment references,
// durations and the rule for the panel's base URL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolvo::updater {

// Replaces $NAME, ${NAME} and $<special> with the process environment's values.
std::string ExpandEnvironment(std::string_view text);
// The value of a variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The same with the values `lookup` gives (an unset variable gives empty text).
std::string ExpandEnvironment(std::string_view text, const EnvironmentLookup& lookup);

// One reference of the kind ExpandEnvironment replaces, as views into the text it was found in.
struct EnvironmentReference {
  size_t offset = 0;      // of its "$"
  std::string_view text;  // as written: "$NAME", "${NAME}", "$1"
  std::string_view name;  // NAME
};
// Every reference in `text`, in order.
std::vector<EnvironmentReference> FindEnvironmentReferences(std::string_view text);
// The variable's value as ExpandEnvironment reads it; nothing when it is not set.
std::optional<std::string> LookupEnvironment(std::string_view name);

// "1h30m", "1.5h", "300ms", "-5s", "0". Errors read "time: invalid duration \"x\"" etc.
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text);

// Accepts an absolute URL or an absolute path as a request target; errors read
// `parse "VALUE": REASON`.
Status CheckRequestTarget(std::string_view value);

// A rate in bytes a second: a number, maybe with a fraction, and maybe one of the units K, M, G
// (1000, 1000², 1000³) or KiB, MiB, GiB (1024, 1024², 1024³): "512KiB", "1.5M", "2000000".
// Fractions of a byte are dropped; a rate above zero but below one byte a second is an error.
Result<uint64_t> ParseByteRate(std::string_view text);

}  // namespace kolvo::updater
