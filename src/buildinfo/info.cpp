/*
 * Keeps the build information in one global guarded by a shared mutex. Set writes it under an
 * exclusive lock, and Current returns a copy under a shared lock. The toolchain and platform
 * always come from compile-time constants.
 */
#include "buildinfo/info.h"

#include <mutex>
#include <shared_mutex>

#include "base/text.h"

namespace kolvo::buildinfo {
namespace {

// The compiler's own description of itself, e.g. "gcc 12.2.0".
#if defined(__clang__)
constexpr const char* kToolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kToolchain = "gcc " __VERSION__;
#else
constexpr const char* kToolchain = "unknown";
#endif

constexpr const char* kPlatform = "linux/amd64";

std::shared_mutex mu;
BuildInfo info{"dev", "none", "unknown", kToolchain, kPlatform};

}  // namespace

void Set(const std::string& version, const std::string& commit, const std::string& built_at) {
  std::unique_lock lock(mu);
  // FirstNonBlank trims, so " 1.2 " is stored as "1.2", and blank input falls back to "dev".
  info.version = FirstNonBlank({version, "dev"});
  info.commit = FirstNonBlank({commit, "none"});
  info.built_at = FirstNonBlank({built_at, "unknown"});
  info.toolchain_version = kToolchain;
  info.platform = kPlatform;
}

BuildInfo Current() {
  std::shared_lock lock(mu);
  return info;
}

}  // namespace kolvo::buildinfo
