#pragma once
// Armored SSH signatures, as `ssh-keygen -Y sign` writes them: read into their fields, written
// back, and the message the signer's key actually signed rebuilt from a digest.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolvo::sshsig {

inline constexpr std::string_view kSshSignatureBegin = "-----BEGIN SSH SIGNATURE-----";
inline constexpr std::string_view kSshSignatureEnd = "-----END SSH SIGNATURE-----";

struct SshSignature {
  std::string public_key;      // the signer's key blob
  std::string name_space;      // the namespace the signer chose (-n)
  std::string reserved;        // always empty: ssh-keygen verifies as though it were
  std::string hash_algorithm;  // "sha512" or "sha256": the digest of the message that was signed
  std::string signature;       // wire form: string type, string bytes

  bool operator==(const SshSignature&) const = default;
};

// Reads the armored text. It must start with the begin marker's line; whatever follows the end
// marker is ignored; between them only base64 lines are allowed (line feeds, optionally preceded
// by a carriage return). The reserved field must be empty. Errors say which part is wrong: the
// armor, the base64 or a field.
Result<SshSignature> ParseSshSignature(std::string_view armored);

// The armored text for `sig`, wrapped as ssh-keygen wraps it.
std::string FormatSshSignature(const SshSignature& sig);

// What the key signed: the signature's namespace, reserved field and hash algorithm with the raw
// `digest` of the message.
std::string SshSignedData(const SshSignature& sig, std::string_view digest);

}  // namespace kolvo::sshsig
