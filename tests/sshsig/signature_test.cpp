// Armored signatures as ssh-keygen -Y sign writes them: read into their fields and written back
// byte for byte; what the armor may and may not hold.

#include "sshsig/signature.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kolvo::sshsig {
namespace {

using ::testing::HasSubstr;

TEST(SshSignatureTest, ReadsAndWritesWhatSshKeygenWrites) {
  kolvo::testing::TempDir dir;
  kolvo::testing::WriteFile(dir.Join("message"), "release\n");
  const auto key = kolvo::testing::MakeSshKey(dir.Join("k"), "ed25519");
  const std::string armored = kolvo::testing::SshSign(key, dir.Join("message"), "ns", "sha256");
  Result<SshSignature> sig = ParseSshSignature(armored);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->name_space, "ns");
  EXPECT_EQ(sig->hash_algorithm, "sha256");
  EXPECT_EQ(sig->reserved, "");
  EXPECT_EQ(FormatSshSignature(*sig), armored);

  // Whatever follows the end marker is no part of it; anything before the begin marker is.
  EXPECT_TRUE(ParseSshSignature(armored + "trailing words\n"));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"\n" + armored, "does not begin with -----BEGIN SSH SIGNATURE-----"},
      {armored.substr(0, armored.find("-----END")), "does not end with"},
      {"-----BEGIN SSH SIGNATURE-----\r\n" + armored.substr(armored.find('\n') + 1),
       "text follows the begin marker"},
  };
  for (const Case& c : cases) {
    Result<SshSignature> bad = ParseSshSignature(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_THAT(bad.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace kolvo::sshsig
