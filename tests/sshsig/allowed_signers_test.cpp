// The allowed_signers file as OpenSSH writes it: its fields read and written back, and the
// validity times in ssh-keygen's forms. Which lines the release check honours, against
// ssh-keygen's own verdicts, is in the release signature test.

#include "sshsig/allowed_signers.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kolvo::sshsig {
namespace {

using kolvo::testing::SshKey;
using kolvo::testing::TempDir;

TEST(SignerTimeTest, FormsOfSshKeygen) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  constexpr auto kDay = sys_days(2024y / March / 5);
  EXPECT_EQ(ParseSignerTime("20240305Z"), kDay);
  EXPECT_EQ(ParseSignerTime("202403051230Z"), kDay + 12h + 30min);
  EXPECT_EQ(ParseSignerTime("20240305123059Z"), kDay + 12h + 30min + 59s);
  EXPECT_EQ(ParseSignerTime("20240305z"), kDay);
  EXPECT_EQ(ParseSignerTime("20240305UTC"), kDay);
  EXPECT_EQ(ParseSignerTime("202403051230utc"), kDay + 12h + 30min);
  for (const char* bad : {"", "Z", "UTC", "2024030", "202403051", "20240230", "20241305",
                          "202403052460", "20240305123060", "2024-03-05", "20240305ZZ",
                          "20240305GMT", "+2024030", "19600101Z", "19700101000000Z"}) {
    EXPECT_EQ(ParseSignerTime(bad), std::nullopt) << bad;
  }
  // Without Z the host's zone applies; under TZ=UTC-3 (three hours east) midnight comes earlier.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC-3", 1);
  ::tzset();
  EXPECT_EQ(ParseSignerTime("20240305"), kDay - 3h);
  old_tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST(AllowedSignersTest, ReadsFieldsAndWritesThemBack) {
  TempDir dir;
  const SshKey key = testing::MakeSshKey(dir.Join("k"), "ed25519");
  const std::string text =
      "  \"alice smith\" NameSpaces=\"a,kolvo-node-release\","
      "valid-after=\"20240101Z\" " +
      key.public_line + "  \r\n# comment\n";
  auto got = ParseAllowedSigners(text);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const AllowedSigner& s = (*got)[0];
  EXPECT_EQ(s.line, 1);
  EXPECT_EQ(s.principals, "alice smith");
  ASSERT_TRUE(s.namespaces);
  EXPECT_THAT(*s.namespaces, ::testing::ElementsAre("a", "kolvo-node-release"));
  EXPECT_EQ(s.key_type, "ssh-ed25519");
  EXPECT_EQ(s.comment, "test@ed25519");
  auto again = ParseAllowedSigners(FormatAllowedSigner(s));
  ASSERT_TRUE(again) << FormatAllowedSigner(s) << ": " << again.error().message();
  EXPECT_EQ((*again)[0].principals, s.principals);
  EXPECT_EQ((*again)[0].namespaces, s.namespaces);
  EXPECT_EQ((*again)[0].valid_after, s.valid_after);
  EXPECT_EQ((*again)[0].key, s.key);
}

}  // namespace
}  // namespace kolvo::sshsig
