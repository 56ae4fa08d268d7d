#pragma once
// The program's build information: stamped once at start-up, read as copies afterwards.

#include <string>

namespace kolvo::buildinfo {

struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string BuiltAt;
  std::string ToolchainVersion;
  std::string Platform;
};

void Set(const std::string& version, const std::string& commit, const std::string& builtAt);
BuildInfo Current();

}  // namespace kolvo::buildinfo
