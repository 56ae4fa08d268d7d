// The readers of release signatures and of the allowed_signers file. The first byte picks the
// reader: 0 the armored signature as given, 1 a signature blob armored here (so mutations reach
// the wire fields directly instead of breaking the base64), 2 an allowed_signers file.
//
// Properties:
// - whatever a reader accepts, written back and read again gives the same fields;
// - every refusal is one line: "signature is malformed: ..." or "line N: ...";
// - a key the signature carries is either refused or checked, never crashes the check, and its
//   fingerprint reads like ssh-keygen's (SHA256: and 43 base64 characters).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "check.h"
#include "sshsig/allowed_signers.h"
#include "sshsig/key.h"
#include "sshsig/signature.h"

namespace {

using namespace kolvo::sshsig;

bool OneLine(const std::string& s) {
  return s.find('\n') == std::string::npos;
}

void CheckSignature(std::string_view armored) {
  const auto sig = ParseSshSignature(armored);
  if (!sig) {
    KOLVO_FUZZ_CHECK(sig.error().message().starts_with("signature is malformed: "));
    KOLVO_FUZZ_CHECK(OneLine(sig.error().message()));
    return;
  }
  const auto again = ParseSshSignature(FormatSshSignature(*sig));
  KOLVO_FUZZ_CHECK(again && *again == *sig);

  const std::string fingerprint = SshFingerprint(sig->public_key);
  KOLVO_FUZZ_CHECK(fingerprint.starts_with("SHA256:") && fingerprint.size() == 7 + 43);
  const auto key = SshPublicKey::FromBlob(sig->public_key);
  if (!key) return;
  KOLVO_FUZZ_CHECK(key->blob() == sig->public_key);
  (void)key->Verify(sig->signature, SshSignedData(*sig, std::string(64, 'x')));
}

void CheckSigners(std::string_view text) {
  const auto signers = ParseAllowedSigners(text);
  if (!signers) {
    KOLVO_FUZZ_CHECK(signers.error().message().starts_with("line "));
    KOLVO_FUZZ_CHECK(OneLine(signers.error().message()));
    return;
  }
  std::string written;
  for (const AllowedSigner& s : *signers)
    written += FormatAllowedSigner(s) + "\n";
  const auto again = ParseAllowedSigners(written);
  KOLVO_FUZZ_CHECK(again.has_value());
  KOLVO_FUZZ_CHECK(again->size() == signers->size());
  for (size_t i = 0; i < signers->size(); ++i) {
    const AllowedSigner& a = (*signers)[i];
    const AllowedSigner& b = (*again)[i];
    KOLVO_FUZZ_CHECK(b.line == static_cast<int>(i) + 1);
    KOLVO_FUZZ_CHECK(a.principals == b.principals);
    KOLVO_FUZZ_CHECK(a.namespaces == b.namespaces);
    KOLVO_FUZZ_CHECK(a.valid_after == b.valid_after);
    KOLVO_FUZZ_CHECK(a.valid_before == b.valid_before);
    KOLVO_FUZZ_CHECK(a.key_type == b.key_type);
    KOLVO_FUZZ_CHECK(a.key == b.key);
    KOLVO_FUZZ_CHECK(a.comment == b.comment);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckSignature(rest);
      break;
    case 1:
      CheckSignature(std::string(kSshSignatureBegin) + "\n" + kolvo::EncodeBase64(rest) + "\n" +
                     std::string(kSshSignatureEnd));
      break;
    default:
      CheckSigners(rest);
      break;
  }
  return 0;
}
