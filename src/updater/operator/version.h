#pragma once
// `version`: what this build is, in the one line that bug reports quote.

#include <string>

namespace kolvo::updater {

// "kolvo-node-updater VERSION commit=... built_at=... go=... platform=...", with its newline.
std::string VersionLine();

}  // namespace kolvo::updater
