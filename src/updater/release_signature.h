#pragma once
// The release signature check: the action's armored SSH signature must be a signature, in the
// release namespace, by a key the allowed_signers file lists for that namespace and for the
// present time, over the digest of exactly the bytes that were downloaded.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolvo::updater {

inline constexpr std::string_view kReleaseNamespace = "kolvo-node-release";

// Digests of the downloaded release as lower-case hexadecimal; sha512 is empty when it was not
// computed.
struct ReleaseDigests {
  std::string sha256;
  std::string sha512;
};

// Reads the allowed_signers file at `signers_path` afresh and checks `armored` against it. Every
// refusal is one line saying what is wrong.
Status CheckReleaseSignature(std::string_view armored, const std::string& signers_path,
                             const ReleaseDigests& digests,
                             std::chrono::system_clock::time_point now);

}  // namespace kolvo::updater
