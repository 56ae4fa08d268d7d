#pragma once
// SHA-512 fed in chunks, through OpenSSL's EVP interface; the companion of Sha256 for release
// signatures, which may be made over either digest.

#include "base/evp_digest.h"

namespace kolvo {

class Sha512 : public EvpDigest {
 public:
  // A fresh digest; fails only when OpenSSL cannot set one up. HexDigest gives 128 characters.
  static Result<Sha512> New() {
    Result<EvpDigest> digest = EvpDigest::New(EVP_sha512(), "sha512");
    if (!digest) return Fail(digest.error());
    return Sha512(std::move(*digest));
  }

 private:
  explicit Sha512(EvpDigest digest) : EvpDigest(std::move(digest)) {}
};

}  // namespace kolvo
