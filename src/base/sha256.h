#pragma once
// SHA-256 fed in chunks, through OpenSSL's EVP interface.

#include "base/evp_digest.h"

namespace kolvo {

class Sha256 : public EvpDigest {
 public:
  // A fresh digest; fails only when OpenSSL cannot set one up. HexDigest gives 64 characters.
  static Result<Sha256> New() {
    Result<EvpDigest> digest = EvpDigest::New(EVP_sha256(), "sha256");
    if (!digest) return Fail(digest.error());
    return Sha256(std::move(*digest));
  }

 private:
  explicit Sha256(EvpDigest digest) : EvpDigest(std::move(digest)) {}
};

}  // namespace kolvo
