#pragma once
// What the next update will need of this host, checked now, as the process that asks would meet
// it: directories it writes into, the binary it backs up, the programs it runs (the restart
// command, the install hooks, the health command), the files the configuration names. A mistake
// here otherwise shows only when the next release arrives, hours later, as a failed install.

#include <string>
#include <vector>

#include "updater/config/config.h"

namespace kolvo::updater {

// One line per problem, each naming the setting it comes from; empty when every check passed.
std::vector<std::string> CheckHostReadiness(const Config& config);

// A directory the updater writes into (creating it first when it is missing): it must be a
// directory this process may create files in, or a missing one under such a directory. `key`
// names the setting in the message.
std::vector<std::string> CheckWritableDirectory(const std::string& key, const std::string& dir);

}  // namespace kolvo::updater
