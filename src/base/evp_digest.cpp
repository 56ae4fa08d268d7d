/*
 * Wraps one OpenSSL message-digest context: New sets it up for the given algorithm, Update feeds
 * it bytes, and HexDigest finalises it. Every failure is reported under the algorithm name it was
 * given.
 */
#include "base/evp_digest.h"

#include "base/ascii.h"

namespace kolvo {

Result<EvpDigest> EvpDigest::New(const EVP_MD* md, const char* name) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return Fail(std::string(name) + ": cannot initialise the digest");
  }
  return EvpDigest(std::move(ctx), name);
}

Status EvpDigest::Update(std::span<const char> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    return Fail(std::string(name_) + ": digest update failed");
  }
  return {};
}

Result<std::string> EvpDigest::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) {
    return Fail(std::string(name_) + ": digest final failed");
  }
  std::string hex;
  // Two hex characters per byte, so a 32-byte SHA-256 result gives 64 characters.
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    ascii::AppendHex(hex, md[i]);
  }
  return hex;
}

}  // namespace kolvo
