#pragma once
// SHA-256 fed in chunks, through OpenSSL's EVP interface.

#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "base/error.h"

namespace kolvo {

class Sha256 {
 public:
  // A fresh digest; fails only when OpenSSL cannot set one up.
  static Result<Sha256> New();

  Status Update(std::span<const char> data);
  // 64 lower-case hexadecimal characters. The digest cannot be fed afterwards.
  Result<std::string> HexDigest();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  explicit Sha256(std::unique_ptr<EVP_MD_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace kolvo
