#pragma once
// Every decision on whether a downloaded release may be installed, in one place: the SHA-256 the
// panel announced, the placeholder key that stops every update, and the release signature. The
// signature must be an SSH signature, in the release namespace, by a key the allowed_signers
// file lists for that namespace and for the present time, over the digest of exactly the bytes
// that were downloaded. The installer only moves bytes and runs the service.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/config/config.h"
#include "updater/panel/action.h"

namespace kolvo::updater {

inline constexpr std::string_view kReleaseNamespace = "kolvo-node-release";

// Digests of the downloaded release as lower-case hexadecimal; sha512 is empty when it was not
// computed.
struct ReleaseDigests {
  std::string sha256;
  std::string sha512;
};

// Whether the download must take the SHA-512 of the release as well: only a signature check
// reads it, and it costs a second pass of the hashing thread.
bool NeedsSha512(const Config& config);

// The checks of a downloaded release with the digests taken while it was written: the announced
// SHA-256 (required unless security.require_sha256 is false), the placeholder
// security.signature_public_key, and with security.allowed_signers the release signature. Each
// refusal is one line saying what is wrong.
Status CheckRelease(const Config& config, const Settings& settings, const UpdateAction& action,
                    const ReleaseDigests& digests, std::chrono::system_clock::time_point now);

// Before the download, with security.allowed_signers set: what the armored signature says of
// itself, that it is there, in the release namespace, by a key listed for it now. The bytes are
// checked after the download (CheckRelease). `release_at_fault` learns whether the offer itself
// was refused (rather than the signers file that could not be read). The same errors as
// CheckReleaseSignature.
Status CheckSignerBeforeDownload(const Config& config, const UpdateAction& action,
                                 std::chrono::system_clock::time_point now, bool* release_at_fault);

// Reads the allowed_signers file at `signers_path` afresh and checks `armored` against it. Every
// refusal is one line saying what is wrong.
Status CheckReleaseSignature(std::string_view armored, const std::string& signers_path,
                             const ReleaseDigests& digests,
                             std::chrono::system_clock::time_point now);

}  // namespace kolvo::updater
