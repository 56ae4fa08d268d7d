// Signed releases through the built binary: a release signed by a listed key installs; a refused
// one is not even downloaded, touches no backup and is reported failed; `run` picks up a changed
// allowed_signers file without a restart.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/node_host_fixture.h"
#include "support/background_program.h"
#include "support/ssh_keys.h"

namespace kolvo::testing {
namespace {

using namespace std::chrono_literals;

std::string JsonString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

class SignedUpdateTest : public NodeHostTest {
 protected:
  void SetUp() override {
    NodeHostTest::SetUp();
    publisher_ = MakeSshKey(dir_.Join("publisher"), "ed25519");
    stranger_ = MakeSshKey(dir_.Join("stranger"), "ed25519");
    signers_ = dir_.Join("allowed_signers");
    WriteFile(signers_, "releases@example.org " + publisher_.public_line + "\n");
    WriteConfig("security:\n  allowed_signers: \"" + signers_ + "\"\n");
  }

  // Offers `content` as `version`, with its true digest and the signature of `key`.
  void OfferSigned(const std::string& version, const std::string& content, const SshKey& key,
                   const std::string& name_space = "kolvo-node-release") {
    const std::string file = dir_.Join("to-sign-" + version);
    WriteFile(file, content);
    const std::string sig = SshSign(key, file, name_space);
    panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"update","version":")" + version +
                         R"(","download_url":")" + releases_.Add("/releases/" + version, content) +
                         R"(","sha256":")" + Sha256Hex(content) + R"(","signature":")" +
                         JsonString(sig) + R"("}})");
  }

  SshKey publisher_;
  SshKey stranger_;
  std::string signers_;
};

TEST_F(SignedUpdateTest, SignedReleaseInstalls) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  OfferSigned("v2", v2, publisher_);

  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(NodeAnswer(), "200 v2");
  EXPECT_EQ(FilesIn(dir_.Join("backups")).size(), 1u);
  ASSERT_FALSE(panel_.StatusBodies().empty());
  EXPECT_NE(panel_.StatusBodies().back().find("\"status\":\"healthy\""), std::string::npos);
}

// A signed release staged outside an update window is installed inside one from its file: the
// signature is checked again over the file's bytes, and nothing is fetched twice.
TEST_F(SignedUpdateTest, StagedSignedReleaseIsCheckedAgainFromItsFile) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  OfferSigned("v2", v2, publisher_);
  const std::string security = "security:\n  allowed_signers: \"" + signers_ + "\"\n";
  // Closed: a window of one minute on the day after tomorrow; open: every day, all day.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                   std::chrono::days(2);
  static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  WriteConfig(security + "runtime:\n  update_window_tz: UTC\n  update_window: ['" +
              kNames[std::chrono::weekday(day).c_encoding()] + " 12:00-12:01']\n");
  ProgramResult outside = RunOnce();
  EXPECT_EQ(outside.exit_code, 0) << outside.err;
  EXPECT_EQ(ReadFile(binary_), v1);
  ASSERT_FALSE(panel_.StatusBodies().empty());
  EXPECT_NE(panel_.StatusBodies().back().find("\"detail\":\"release v2 is staged;"),
            std::string::npos)
      << panel_.StatusBodies().back();

  WriteConfig(security + "runtime:\n  update_window: ['* 00:00-24:00']\n");
  ProgramResult inside = RunOnce();
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_NE(panel_.StatusBodies().back().find("\"status\":\"healthy\""), std::string::npos);
  EXPECT_EQ(releases_.Requests().size(), 1u);
}

// An offer the signature refuses is refused before a byte of it is fetched: unsigned, signed by
// a key that is not listed, or signed in another namespace. With a hold set it is not asked
// for again at the next poll.
TEST_F(SignedUpdateTest, RefusedReleaseIsNeitherDownloadedNorInstalled) {
  WriteConfig("security:\n  allowed_signers: \"" + signers_ +
              "\"\nruntime:\n  failed_release_hold: 1h\n");
  const std::string v1 = Release("v1");
  InstallAndStart(v1, "v1");
  // An earlier backup, which a refused cycle must leave as it is.
  fs::create_directories(dir_.Join("backups"));
  WriteFile(dir_.Join("backups/kolvo-node-20240101T000000Z-v1"), v1, 0755);
  struct Case {
    const char* name;
    std::string version;
    std::function<void(const std::string& version, const std::string& content)> offer;
    std::string error;
  };
  const Case cases[] = {
      {"key not listed", "v2",
       [&](const std::string& v, const std::string& c) { OfferSigned(v, c, stranger_); },
       "signature key " + stranger_.fingerprint + " is not an allowed signer in " + signers_},
      {"no signature", "v3",
       [&](const std::string& v, const std::string& c) {
         SetCheckUpdate(v, releases_.Add("/releases/" + v, c), Sha256Hex(c));
       },
       "release is not signed: security.allowed_signers is set and the update carries no "
       "signature"},
      {"another namespace", "v4",
       [&](const std::string& v, const std::string& c) {
         OfferSigned(v, c, publisher_, "kolvo-node-other");
       },
       "signature namespace is \"kolvo-node-other\", not \"kolvo-node-release\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Release(c.version);
    c.offer(c.version, content);
    const size_t reports_before = panel_.StatusBodies().size();

    ProgramResult run = RunOnce();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "kolvo-node-updater: " + c.error + "\n");
    EXPECT_TRUE(releases_.Requests().empty());

    EXPECT_EQ(ReadFile(binary_), v1);
    EXPECT_EQ(NodeAnswer(), "200 v1");
    EXPECT_EQ(RestartCount(), 1);
    EXPECT_EQ(FilesIn(dir_.Join("backups")),
              std::vector<std::string>{"kolvo-node-20240101T000000Z-v1"});
    const std::vector<std::string> bodies = panel_.StatusBodies();
    ASSERT_EQ(bodies.size(), reports_before + 1);  // failed, and nothing before it
    EXPECT_EQ(bodies.back(), Body({{"status", "failed"},
                                   {"version", current_version_},
                                   {"target_version", c.version},
                                   {"error", JsonString(c.error)}}));

    // The next poll offers the same release: held, still nothing fetched.
    ProgramResult again = RunOnce();
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("release " + c.version + " (sha256 " + Sha256Hex(content) +
                             ") failed here at "),
              std::string::npos)
        << again.err;
    EXPECT_TRUE(releases_.Requests().empty());
  }
}

// The file is read at every verification: `run` refuses while the key is missing, installs once
// an operator lists it, and goes on running after a refusal.
TEST_F(SignedUpdateTest, RunPicksUpAChangedSignersFile) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  WriteFile(signers_, "old@example.org " + stranger_.public_line + "\n");
  OfferSigned("v2", v2, publisher_);
  WriteConfig("security:\n  allowed_signers: \"" + signers_ +
              "\"\nruntime:\n  poll_interval: \"100ms\"\n");
  fs::create_directories(dir_.Join("run"));
  BackgroundProgram run({UpdaterBinary(), "run", "-c", config_}, dir_.Join("run"));

  auto reported = [&](const std::string& text) {
    for (const std::string& body : panel_.StatusBodies()) {
      if (body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return reported("is not an allowed signer"); }));
  EXPECT_EQ(ReadFile(binary_), v1);

  WriteFile(signers_, "old@example.org " + stranger_.public_line + "\nnew@example.org " +
                          publisher_.public_line + "\n");
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return reported("\"status\":\"healthy\""); }))
      << run.Out() << run.Err();
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(NodeAnswer(), "200 v2");
  run.Signal(SIGTERM);
  std::optional<ProgramResult> ended = run.Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
}

}  // namespace
}  // namespace kolvo::testing
