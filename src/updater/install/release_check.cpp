/*
 * Decides whether a downloaded release may be installed, judging it by the digests taken during
 * the download and never by reading the file again. CheckRelease compares the announced SHA-256,
 * refuses everything while a signature_public_key is set, and with allowed_signers goes on to
 * CheckReleaseSignature. CheckSigner holds the checks that need no bytes, so
 * CheckSignerBeforeDownload can refuse an offer before anything is fetched, and
 * CheckReleaseSignature repeats them before verifying the signature over the raw digest.
 */
#include "updater/install/release_check.h"

#include <optional>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/text.h"
#include "sshsig/allowed_signers.h"
#include "sshsig/key.h"
#include "sshsig/signature.h"

namespace kolvo::updater {

using sshsig::AllowedSigner;
using sshsig::LoadAllowedSigners;
using sshsig::ParseSshSignature;
using sshsig::SshFingerprint;
using sshsig::SshPublicKey;
using sshsig::SshSignature;
using sshsig::SshSignedData;

namespace {

// Turns hex text into raw bytes, either case accepted: "0aFf" gives the two bytes 0x0a and 0xff.
// Odd length or any non-hex character gives nullopt, and empty text gives an empty string.
std::optional<std::string> HexToBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!ascii::IsHexDigit(hex[i]) || !ascii::IsHexDigit(hex[i + 1])) return std::nullopt;
    out += static_cast<char>(ascii::HexValue(hex[i]) * 16 + ascii::HexValue(hex[i + 1]));
  }
  return out;
}

// Describes a signer's validity window for an error message, for example "valid-after X,
// valid-before Y", or only the bound that is set; it is empty when neither is.
std::string WindowText(const AllowedSigner& signer) {
  std::string text;
  if (signer.valid_after) text += "valid-after " + signer.valid_after->text;
  if (signer.valid_before) {
    text += (text.empty() ? "" : ", ") + std::string("valid-before ") + signer.valid_before->text;
  }
  return text;
}

}  // namespace

bool NeedsSha512(const Config& config) {
  return !IsBlank(config.security.allowed_signers);
}

// The order of the checks fixes which refusal is reported when several apply: the SHA-256 first,
// then the key setting, then the signature.
Status CheckRelease(const Config& config, const Settings& settings, const UpdateAction& action,
                    const ReleaseDigests& digests, std::chrono::system_clock::time_point now) {
  const std::string& digest = digests.sha256;
  const bool required = settings.require_sha256;
  const std::string_view expected = TrimSpace(action.sha256);
  if (required && expected.empty()) return Fail("sha256 is required");
  if (!expected.empty()) {
    // The digest lengths must match before the characters are compared case by case, so "AB12"
    // matches "ab12" but a prefix never does. The message quotes action.sha256 untrimmed, as the
    // panel sent it.
    bool same = expected.size() == digest.size();
    for (size_t i = 0; same && i < digest.size(); ++i) {
      same = ascii::ToLower(expected[i]) == ascii::ToLower(digest[i]);
    }
    if (!same) return Fail("sha256 mismatch: got=" + digest + " expected=" + action.sha256);
  }
  if (!IsBlank(config.security.signature_public_key)) {
    return Fail("signature verification is configured but not implemented yet");
  }
  if (NeedsSha512(config)) {
    return CheckReleaseSignature(
        action.signature, std::string(TrimSpace(config.security.allowed_signers)), digests, now);
  }
  return {};
}

namespace {

// The signature as parsed, once its signer passed.
Result<SshSignature> CheckSigner(std::string_view armored, const std::string& signers_path,
                                 std::chrono::system_clock::time_point now,
                                 bool* release_at_fault) {
  Result<std::vector<AllowedSigner>> signers = LoadAllowedSigners(signers_path);
  if (!signers) return Fail(signers.error());
  // From here on every refusal concerns the offered release. A signers file that cannot be loaded
  // returns before this line, so the flag keeps the false its caller set.
  if (release_at_fault != nullptr) *release_at_fault = true;

  if (IsBlank(armored)) {
    return Fail(
        "release is not signed: security.allowed_signers is set and the update carries "
        "no signature");
  }
  Result<SshSignature> sig = ParseSshSignature(armored);
  if (!sig) return Fail(sig.error());
  if (sig->name_space != kReleaseNamespace) {
    // The namespace comes from outside: quoted, so that it cannot break the message's line.
    return Fail("signature namespace is " + QuoteText(sig->name_space) + ", not \"" +
                std::string(kReleaseNamespace) + "\"");
  }

  // Among the lines listing the key, one must allow the namespace and the present time; when
  // none does, the error names the closest miss.
  const std::string fingerprint = SshFingerprint(sig->public_key);
  const AllowedSigner* listed = nullptr;
  const AllowedSigner* in_namespace = nullptr;
  const AllowedSigner* usable = nullptr;
  for (const AllowedSigner& signer : *signers) {
    if (signer.key != sig->public_key) continue;
    if (!listed) listed = &signer;
    if (!signer.AllowsNamespace(kReleaseNamespace)) continue;
    if (!in_namespace) in_namespace = &signer;
    if (signer.ValidAt(now)) {
      usable = &signer;
      break;
    }
  }
  if (!listed) {
    return Fail("signature key " + fingerprint + " is not an allowed signer in " + signers_path);
  }
  if (!in_namespace) {
    return Fail("signature key " + fingerprint + " may not sign \"" +
                std::string(kReleaseNamespace) + "\" (" + signers_path + " line " +
                std::to_string(listed->line) + ")");
  }
  if (!usable) {
    return Fail("signature key " + fingerprint + " is outside its validity window (" +
                signers_path + " line " + std::to_string(in_namespace->line) + ": " +
                WindowText(*in_namespace) + ")");
  }
  // Cleared on success, so a caller's flag never blames a release that passed.
  if (release_at_fault != nullptr) *release_at_fault = false;
  return sig;
}

}  // namespace

Status CheckSignerBeforeDownload(const Config& config, const UpdateAction& action,
                                 std::chrono::system_clock::time_point now,
                                 bool* release_at_fault) {
  // Set before anything can fail, so the flag is false when the signers file could not be read.
  if (release_at_fault != nullptr) *release_at_fault = false;
  if (!NeedsSha512(config)) return {};
  Result<SshSignature> sig =
      CheckSigner(action.signature, std::string(TrimSpace(config.security.allowed_signers)), now,
                  release_at_fault);
  if (!sig) return Fail(sig.error());
  return {};
}

Status CheckReleaseSignature(std::string_view armored, const std::string& signers_path,
                             const ReleaseDigests& digests,
                             std::chrono::system_clock::time_point now) {
  // No fault flag here: the caller of this check only needs the refusal.
  Result<SshSignature> sig = CheckSigner(armored, signers_path, now, nullptr);
  if (!sig) return Fail(sig.error());
  const std::string fingerprint = SshFingerprint(sig->public_key);

  // Any algorithm other than "sha512" reads the SHA-256. When the SHA-512 was not computed its hex
  // is empty, HexToBytes gives an empty string, and the next check refuses.
  const std::string& hex = sig->hash_algorithm == "sha512" ? digests.sha512 : digests.sha256;
  const std::optional<std::string> digest = HexToBytes(hex);
  if (!digest || digest->empty()) {
    return Fail("signature uses " + sig->hash_algorithm +
                " but the download computed no such digest");
  }
  Result<SshPublicKey> key = SshPublicKey::FromBlob(sig->public_key);
  if (!key) return Fail("signature is malformed: " + key.error().message());
  // The signature is verified over data built from the parsed signature and the raw digest bytes,
  // not over the file.
  Result<bool> matches = key->Verify(sig->signature, SshSignedData(*sig, *digest));
  if (!matches) return Fail("signature is malformed: " + matches.error().message());
  if (!*matches) {
    return Fail("signature does not match the release (key " + fingerprint + ")");
  }
  return {};
}

}  // namespace kolvo::updater
