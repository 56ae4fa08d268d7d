#pragma once
// The three strings the build fixes into the program (generated at configure time).

namespace kolvo::buildinfo {
extern const char* const kStampedVersion;
extern const char* const kStampedCommit;
extern const char* const kStampedBuiltAt;
}  // namespace kolvo::buildinfo
