#include "sshsig/signature.h"

#include "base/base64.h"
#include "base/quote.h"
#include "sshsig/wire.h"

namespace kolvo::sshsig {

namespace {

constexpr std::string_view kMagic = "SSHSIG";
constexpr uint32_t kVersion = 1;
constexpr size_t kArmorLineWidth = 70;

Error Malformed(std::string_view what) {
  return Error("signature is malformed: " + std::string(what));
}

}  // namespace

Result<SshSignature> ParseSshSignature(std::string_view armored) {
  // ssh-keygen wants the begin marker and its line feed first of all, and ignores whatever
  // follows the end marker; before it, only the base64 lines ssh-keygen -Y sign writes are read.
  std::string_view text = armored;
  if (!text.starts_with(kSshSignatureBegin)) {
    return Fail(Malformed("it does not begin with " + std::string(kSshSignatureBegin)));
  }
  text.remove_prefix(kSshSignatureBegin.size());
  if (!text.starts_with('\n')) return Fail(Malformed("text follows the begin marker on its line"));
  text.remove_prefix(1);
  const size_t end = text.find("\n" + std::string(kSshSignatureEnd));
  if (end == std::string_view::npos) {
    return Fail(Malformed("it does not end with " + std::string(kSshSignatureEnd)));
  }
  text = text.substr(0, end + 1);

  // Every body line ends with a line feed, the last one just before the end marker.
  std::string encoded;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return Fail(Malformed("blank line inside the armor"));
    encoded += line;
  }
  if (encoded.empty()) return Fail(Malformed("the armor holds nothing"));

  const std::optional<std::string> blob = DecodeBase64(encoded);
  if (!blob) return Fail(Malformed("the armor is not valid base64"));

  WireReader r(*blob);
  const std::optional<std::string_view> magic = r.ReadBytes(kMagic.size());
  if (!magic || *magic != kMagic) return Fail(Malformed("it does not start with SSHSIG"));
  const std::optional<uint32_t> version = r.ReadUint32();
  if (!version) return Fail(Malformed("the version is missing"));
  if (*version != kVersion) return Fail(Malformed("version " + std::to_string(*version)));

  SshSignature sig;
  struct Field {
    const char* name;
    std::string* out;
  };
  for (const Field& f :
       {Field{"public key", &sig.public_key}, Field{"namespace", &sig.name_space},
        Field{"reserved", &sig.reserved}, Field{"hash algorithm", &sig.hash_algorithm},
        Field{"signature", &sig.signature}}) {
    const std::optional<std::string_view> value = r.ReadString();
    if (!value) return Fail(Malformed(std::string("the ") + f.name + " field is truncated"));
    *f.out = *value;
  }
  if (!r.empty()) return Fail(Malformed("bytes follow the signature field"));
  // ssh-keygen verifies as though the field were empty whatever it holds, so a key that signed
  // something in it has not signed what ssh-keygen checks.
  if (!sig.reserved.empty()) return Fail(Malformed("the reserved field is not empty"));
  if (sig.hash_algorithm != "sha512" && sig.hash_algorithm != "sha256") {
    return Fail(
        Malformed("hash algorithm " + QuoteText(sig.hash_algorithm) + " is not sha512 or sha256"));
  }
  return sig;
}

std::string FormatSshSignature(const SshSignature& sig) {
  std::string blob(kMagic);
  AppendWireUint32(blob, kVersion);
  AppendWireString(blob, sig.public_key);
  AppendWireString(blob, sig.name_space);
  AppendWireString(blob, sig.reserved);
  AppendWireString(blob, sig.hash_algorithm);
  AppendWireString(blob, sig.signature);
  const std::string encoded = EncodeBase64(blob);

  std::string out(kSshSignatureBegin);
  out += '\n';
  for (size_t i = 0; i < encoded.size(); i += kArmorLineWidth) {
    out.append(encoded, i, kArmorLineWidth);
    out += '\n';
  }
  out += kSshSignatureEnd;
  out += '\n';
  return out;
}

std::string SshSignedData(const SshSignature& sig, std::string_view digest) {
  std::string data(kMagic);
  AppendWireString(data, sig.name_space);
  AppendWireString(data, sig.reserved);
  AppendWireString(data, sig.hash_algorithm);
  AppendWireString(data, digest);
  return data;
}

}  // namespace kolvo::sshsig
