#pragma once
// The program's build information: stamped once at start-up, read as copies afterwards.

#include <string>

namespace kolvo::buildinfo {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string built_at;
  std::string toolchain_version;
  std::string platform;
};

void Set(const std::string& version, const std::string& commit, const std::string& built_at);
BuildInfo Current();

}  // namespace kolvo::buildinfo
