#pragma once
// OpenSSH public keys as they travel in signatures and allowed_signers files: the wire blob is
// read here, the key and every check of a signature belong to OpenSSL.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"

namespace kolvo::sshsig {

inline constexpr std::string_view kSshEd25519 = "ssh-ed25519";
inline constexpr std::string_view kSshEcdsaP256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kSshRsa = "ssh-rsa";

// True for the key types SshPublicKey reads.
bool IsSupportedKeyType(std::string_view type);

// The fingerprint of a key blob as ssh-keygen prints it: "SHA256:" and the unpadded base64 of
// the blob's SHA-256.
std::string SshFingerprint(std::string_view blob);

class SshPublicKey {
 public:
  // Reads a key blob of a supported type; the blob must hold nothing after the key.
  static Result<SshPublicKey> FromBlob(std::string_view blob);

  const std::string& type() const { return type_; }
  const std::string& blob() const { return blob_; }

  // Whether `signature` (the wire form: string type, string bytes) is this key's signature of
  // `data`. A signature that cannot be read, or whose type does not fit the key, is an error;
  // one that is well formed but does not match is false.
  Result<bool> Verify(std::string_view signature, std::string_view data) const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
  SshPublicKey(std::string type, std::string blob, Pkey key)
      : type_(std::move(type)), blob_(std::move(blob)), key_(std::move(key)) {}

  std::string type_;
  std::string blob_;
  Pkey key_;
};

}  // namespace kolvo::sshsig
