#pragma once
// The small text syntaxes users write in the configuration file: environment references,
// durations and the rule for the panel's base URL.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolvo::updater {

// Replaces $NAME, ${NAME} and $<special> with the process environment's values.
std::string ExpandEnvironment(std::string_view text);

// "1h30m", "1.5h", "300ms", "-5s", "0". Errors read "time: invalid duration \"x\"" etc.
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text);

// Accepts an absolute URL or an absolute path as a request target; errors read
// `parse "VALUE": REASON`.
Status CheckRequestTarget(std::string_view value);

}  // namespace kolvo::updater
