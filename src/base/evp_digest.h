#pragma once
// A message digest fed in chunks, through OpenSSL's EVP interface: the one piece that Sha256 and
// Sha512 share.

#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "base/error.h"

namespace kolvo {

class EvpDigest {
 public:
  // A fresh digest of `md`; `name` ("sha256") begins its error messages. Fails only when OpenSSL
  // cannot set one up.
  static Result<EvpDigest> New(const EVP_MD* md, const char* name);

  Status Update(std::span<const char> data);
  // Lower-case hexadecimal, two characters a byte. The digest cannot be fed afterwards.
  Result<std::string> HexDigest();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  EvpDigest(std::unique_ptr<EVP_MD_CTX, CtxFree> ctx, const char* name)
      : ctx_(std::move(ctx)), name_(name) {}

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  const char* name_;
};

}  // namespace kolvo
