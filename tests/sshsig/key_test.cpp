// Public keys read from the blobs ssh-keygen writes: their fingerprints as ssh-keygen prints
// them, and signatures checked by OpenSSL.

#include "sshsig/key.h"

#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "sshsig/signature.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kolvo::sshsig {
namespace {

using kolvo::testing::SshKey;
using kolvo::testing::TempDir;

// Takes the second space-separated field of the public key line, the base64 body after the type
// name, and decodes it into the raw key blob; the dereference takes decoding to succeed.
std::string Blob(const SshKey& key) {
  const std::string encoded = key.public_line.substr(key.public_line.find(' ') + 1);
  return *DecodeBase64(encoded.substr(0, encoded.find(' ')));
}

// Each supported type: the fingerprint ssh-keygen prints, and its own signature verifies over
// what it signed and not over anything else.
TEST(SshKeyTest, ReadsTheKeysSshKeygenMakes) {
  TempDir dir;
  struct Case {
    const char* type;
    std::vector<std::string> extra;
    std::string_view want_type;
  };
  // The ecdsa case passes -b 256 so that ssh-keygen makes a P-256 key, the one curve this case
  // expects as kSshEcdsaP256.
  const Case cases[] = {{"ed25519", {}, kSshEd25519}, {"ecdsa", {"-b", "256"}, kSshEcdsaP256}};
  testing::WriteFile(dir.Join("message"), "release bytes\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const SshKey key = testing::MakeSshKey(dir.Join(c.type), c.type, c.extra);
    Result<SshPublicKey> read = SshPublicKey::FromBlob(Blob(key));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->type(), c.want_type);
    EXPECT_TRUE(IsSupportedKeyType(c.want_type));
    EXPECT_EQ(SshFingerprint(read->blob()), key.fingerprint);

    Result<SshSignature> sig =
        ParseSshSignature(testing::SshSign(key, dir.Join("message"), "test-ns"));
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->public_key, read->blob());
    // SshSign is called without a hash name here, and the test hashes the message with SHA-512,
    // whose digest is 64 bytes; 14 is the length of "release bytes\n".
    std::string digest(64, '\0');
    ASSERT_TRUE(EVP_Digest("release bytes\n", 14, reinterpret_cast<unsigned char*>(digest.data()),
                           nullptr, EVP_sha512(), nullptr));
    EXPECT_EQ(read->Verify(sig->signature, SshSignedData(*sig, digest)), true);
    // Flipping one bit of the digest must make the same signature fail, which shows Verify checks
    // the signed data built from the digest and not only the signature's form.
    digest[0] ^= 1;
    EXPECT_EQ(read->Verify(sig->signature, SshSignedData(*sig, digest)), false);
  }
}

// Each of one extra byte, one byte short and an empty blob must be refused, so FromBlob has to
// consume the blob exactly, with nothing left over and nothing missing.
TEST(SshKeyTest, RefusesBlobsItCannotReadWhole) {
  TempDir dir;
  const std::string blob = Blob(testing::MakeSshKey(dir.Join("k"), "ed25519"));
  EXPECT_FALSE(SshPublicKey::FromBlob(blob + "x"));
  EXPECT_FALSE(SshPublicKey::FromBlob(blob.substr(0, blob.size() - 1)));
  EXPECT_FALSE(SshPublicKey::FromBlob(""));
  EXPECT_FALSE(IsSupportedKeyType("ssh-dss"));
}

}  // namespace
}  // namespace kolvo::sshsig
