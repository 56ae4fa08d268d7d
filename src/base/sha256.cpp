/*
 * Computes SHA-256 over data given in chunks with an OpenSSL EVP digest context: New creates and
 * initialises it, Update feeds it any number of times, and HexDigest finalises it into two hex
 * characters per digest byte.
 */
#include "base/sha256.h"

#include "base/ascii.h"

namespace kolvo {

Result<Sha256> Sha256::New() {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise the digest");
  }
  return Sha256(std::move(ctx));
}

Status Sha256::Update(std::span<const char> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    return Fail("sha256: digest update failed");
  }
  return {};
}

Result<std::string> Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the context, and nothing here initialises it again, so later calls on the same
  // object have no fresh digest to work on.
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return Fail("sha256: digest final failed");
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    ascii::AppendHex(hex, md[i]);
  }
  return hex;
}

}  // namespace kolvo
