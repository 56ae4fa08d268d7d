// Key blobs and signature blobs are read field by field with the wire reader; each key becomes an
// EVP_PKEY (raw Ed25519 bytes, or parameters for P-256 and RSA) and each check is one
// EVP_DigestVerify, so the mathematics stays with OpenSSL.

#include "sshsig/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include "base/base64.h"
#include "base/quote.h"
#include "sshsig/wire.h"

namespace kolvo::sshsig {

namespace {

// These deleters let std::unique_ptr free each OpenSSL object made below, on every early return as
// well as on success.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A refused key or signature leaves reasons on OpenSSL's per-thread error queue; they are
// dropped so that a later TLS failure on this thread is not reported with them.
struct ClearOpenSslErrors {
  ~ClearOpenSslErrors() { ERR_clear_error(); }
};

// Ed25519 public keys are 32 raw bytes and its signatures are 64 bytes. Both sizes are compared
// exactly, not as upper bounds.
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
// This is compared with EVP_PKEY_get_bits, the modulus size. FromBlob refuses a 1024-bit key with
// a message that names both 1024 and 2048.
constexpr int kRsaMinimumBits = 2048;

// OpenSSL's byte APIs take unsigned char pointers. This only reinterprets the view's data and
// copies nothing.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A non-negative mpint: no sign bit set, no needless leading zero byte.
std::optional<Bn> ReadPositiveMpint(WireReader& r) {
  // An empty string and any leading 0x00 not needed for the sign are refused, so the value zero
  // never passes. For example, 0x00 0x80 reads as 128, 0x80 alone would be negative, and 0x00 0x7f
  // has a needless zero.
  const std::optional<std::string_view> raw = r.ReadString();
  if (!raw || raw->empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>((*raw)[0]);
  if (first & 0x80) return std::nullopt;
  if (first == 0 && (raw->size() == 1 || !(static_cast<unsigned char>((*raw)[1]) & 0x80))) {
    return std::nullopt;
  }
  // BN_bin2bn reads the bytes as big-endian; a null result means it could not allocate.
  Bn bn(BN_bin2bn(Bytes(*raw), static_cast<int>(raw->size()), nullptr));
  if (!bn) return std::nullopt;
  return bn;
}

// Builds a public key of `algorithm` from the parameters `push` adds.
template <typename Push>
EVP_PKEY* FromParams(const char* algorithm, Push push) {
  // The lambda pushes parameters into the builder, and false from it aborts. The caller owns the
  // returned EVP_PKEY. nullptr stands for every failure, including parameters that OpenSSL refuses
  // at import.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !push(bld.get())) return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  // The EVP_PKEY_PUBLIC_KEY selection asks only for the public parts, so the params carry no
  // private component.
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return key;
}

// An ECDSA signature travels as two mpints; OpenSSL checks the DER form.
std::optional<std::string> EcdsaSignatureToDer(std::string_view blob) {
  WireReader r(blob);
  // Both mpints are read before either is checked, and r must then be empty, so a blob with a
  // third field or trailing bytes is refused.
  std::optional<Bn> sig_r = ReadPositiveMpint(r);
  std::optional<Bn> sig_s = ReadPositiveMpint(r);
  if (!sig_r || !sig_s || !r.empty()) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership only when it succeeds, so the unique_ptrs let go only after
  // that check. On failure they still free r and s.
  if (!sig || ECDSA_SIG_set0(sig.get(), sig_r->get(), sig_s->get()) != 1) return std::nullopt;
  (void)sig_r->release();  // owned by sig now
  (void)sig_s->release();
  // This is a two-pass i2d call. With a null output pointer it returns the needed length; the
  // second call then writes that many bytes and advances out.
  const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return std::nullopt;
  std::string der(static_cast<size_t>(n), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != n) return std::nullopt;
  return der;
}

}  // namespace

bool IsSupportedKeyType(std::string_view type) {
  return type == kSshEd25519 || type == kSshEcdsaP256 || type == kSshRsa;
}

// SHA-256 gives 32 bytes, and base64 turns them into 44 characters ending in one '='. Stripping it
// leaves 43 characters after "SHA256:". A digest failure yields "SHA256:?" instead.
std::string SshFingerprint(std::string_view blob) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return "SHA256:?";
  }
  std::string b64 = EncodeBase64(std::string_view(reinterpret_cast<const char*>(md), len));
  while (b64.ends_with('='))
    b64.pop_back();
  return "SHA256:" + b64;
}

Result<SshPublicKey> SshPublicKey::FromBlob(std::string_view blob) {
  // This is destroyed on every return below, so errors raised while parsing or importing never
  // outlive the call.
  const ClearOpenSslErrors clear;
  WireReader r(blob);
  const std::optional<std::string_view> type = r.ReadString();
  if (!type) return Fail("key blob is truncated");
  Pkey key;
  // Each branch requires the reader to be empty after its own fields, so a blob with anything
  // after the key is malformed.
  if (*type == kSshEd25519) {
    const std::optional<std::string_view> raw = r.ReadString();
    if (!raw || raw->size() != kEd25519KeySize || !r.empty()) {
      return Fail("ssh-ed25519 key is malformed");
    }
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(*raw), raw->size()));
    if (!key) return Fail("ssh-ed25519 key is not usable");
  } else if (*type == kSshEcdsaP256) {
    const std::optional<std::string_view> curve = r.ReadString();
    const std::optional<std::string_view> point = r.ReadString();
    // The curve name inside the blob must repeat the one in the type, and no bytes may follow the
    // point.
    if (!curve || *curve != "nistp256" || !point || !r.empty()) {
      return Fail("ecdsa-sha2-nistp256 key is malformed");
    }
    // Only the uncompressed form, the one OpenSSH writes.
    if (point->size() != 65 || (*point)[0] != 0x04) {
      // The 65 bytes are 0x04 followed by the 32-byte X and the 32-byte Y coordinates.
      return Fail("ecdsa-sha2-nistp256 key is malformed");
    }
    // prime256v1 is OpenSSL's name for the curve that OpenSSH calls nistp256. The point goes in as
    // the raw octet string, and an import failure is reported as a point off the curve.
    key.reset(FromParams("EC", [&](OSSL_PARAM_BLD* bld) {
      return OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ==
                 1 &&
             OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                              point->size()) == 1;
    }));
    if (!key) return Fail("ecdsa-sha2-nistp256 key is not a point of the curve");
  } else if (*type == kSshRsa) {
    // The blob holds e before n. The builder takes them by name, so the order in which they are
    // pushed does not change the key.
    std::optional<Bn> e = ReadPositiveMpint(r);
    std::optional<Bn> n = ReadPositiveMpint(r);
    if (!e || !n || !r.empty()) return Fail("ssh-rsa key is malformed");
    key.reset(FromParams("RSA", [&](OSSL_PARAM_BLD* bld) {
      return OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n->get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e->get()) == 1;
    }));
    if (!key) return Fail("ssh-rsa key is not usable");
    if (const int bits = EVP_PKEY_get_bits(key.get()); bits < kRsaMinimumBits) {
      return Fail("ssh-rsa key of " + std::to_string(bits) + " bits is too small (at least " +
                  std::to_string(kRsaMinimumBits) + ")");
    }
  } else {
    // Unknown types are refused here, which limits type_ to the three names that Verify branches
    // on.
    return Fail("key type " + QuoteText(*type) + " is not supported");
  }
  // The blob is kept as given, so blob() returns exactly the bytes that were read.
  return SshPublicKey(std::string(*type), std::string(blob), std::move(key));
}

Result<bool> SshPublicKey::Verify(std::string_view signature, std::string_view data) const {
  const ClearOpenSslErrors clear;
  WireReader r(signature);
  // Both fields are read before the check, and any trailing bytes after them make the blob
  // malformed.
  const std::optional<std::string_view> sig_type = r.ReadString();
  const std::optional<std::string_view> sig_bytes = r.ReadString();
  if (!sig_type || !sig_bytes || !r.empty()) return Fail("signature blob is malformed");

  const EVP_MD* md = nullptr;  // Ed25519 hashes internally and takes none
  std::string der;
  // checked starts as the raw signature bytes and is pointed at der for ECDSA. der is declared
  // outside the branch so that the view stays valid until EVP_DigestVerify.
  std::string_view checked = *sig_bytes;
  if (type_ == kSshEd25519) {
    if (*sig_type != kSshEd25519 || sig_bytes->size() != kEd25519SignatureSize) {
      return Fail("signature is not an ssh-ed25519 signature");
    }
  } else if (type_ == kSshEcdsaP256) {
    if (*sig_type != kSshEcdsaP256) return Fail("signature is not an ecdsa-sha2-nistp256 one");
    std::optional<std::string> made = EcdsaSignatureToDer(*sig_bytes);
    if (!made) return Fail("ecdsa-sha2-nistp256 signature is malformed");
    der = std::move(*made);
    checked = der;
    md = EVP_sha256();
  } else if (*sig_type == "rsa-sha2-256") {
    md = EVP_sha256();
  } else if (*sig_type == "rsa-sha2-512") {
    md = EVP_sha512();
  } else {
    // Plain ssh-rsa signatures are made over SHA-1.
    return Fail("signature type " + QuoteText(*sig_type) + " is not accepted for ssh-rsa");
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // For Ed25519, md stays nullptr, as OpenSSL's one-shot EdDSA verification requires. The other
  // types pass the digest their signature type implies.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key_.get()) != 1) {
    return Fail("signature check cannot start");
  }
  // This is a one-shot verification over data, and 1 means a match. Any other result, whether a
  // mismatch or an internal error, comes back as false rather than as an error.
  return EVP_DigestVerify(ctx.get(), Bytes(checked), checked.size(), Bytes(data), data.size()) == 1;
}

}  // namespace kolvo::sshsig
