#pragma once
// SHA-512 fed in chunks, through OpenSSL's EVP interface; the companion of Sha256 for release
// signatures, which may be made over either digest.

#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "base/error.h"

namespace kolvo {

class Sha512 {
 public:
  static Result<Sha512> New();

  Status Update(std::span<const char> data);
  // 128 lower-case hexadecimal characters. The digest cannot be fed afterwards.
  Result<std::string> HexDigest();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  explicit Sha512(std::unique_ptr<EVP_MD_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace kolvo
