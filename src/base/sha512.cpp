/*
 * Computes SHA-512 in chunks through an OpenSSL EVP context that New creates and initialises,
 * Update extends as often as needed, and HexDigest finalises, writing each of the 64 digest bytes
 * as two hex characters.
 */
#include "base/sha512.h"

#include "base/ascii.h"

namespace kolvo {

Result<Sha512> Sha512::New() {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
    return Fail("sha512: cannot initialise the digest");
  }
  return Sha512(std::move(ctx));
}

Status Sha512::Update(std::span<const char> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    return Fail("sha512: digest update failed");
  }
  return {};
}

Result<std::string> Sha512::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the context; it is not initialised again here, so HexDigest belongs after the
  // last Update.
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return Fail("sha512: digest final failed");
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    ascii::AppendHex(hex, md[i]);
  }
  return hex;
}

}  // namespace kolvo
