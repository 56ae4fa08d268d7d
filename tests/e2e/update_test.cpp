// `kolvo-node-updater once` driven as an operator would: a test panel, a release server and a real
// node service restarted by a script, with the built binary in between.

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/node_host_fixture.h"

namespace kolvo::testing {
namespace {

// Adds nothing to NodeHostTest: every test below drives the fixture's panel, release server, node
// binary and directory, and runs one cycle of the built binary at a time.
class UpdateTest : public NodeHostTest {};

TEST_F(UpdateTest, InstallsHealthyRelease) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  const std::string digest = Sha256Hex(v2);
  // The offer carries the true digest of v2's bytes, so the download passes verification and the
  // cycle goes on to install and restart.
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), digest);

  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // A healthy cycle writes exactly one INFO line to stdout, carrying the version and the same
  // digest the panel sent, and nothing to stderr.
  EXPECT_EQ(LogLines(run.out),
            std::vector<std::string>{"level=INFO msg=\"kolvo-node update installed\" version=v2 "
                                     "sha256=" +
                                     digest});

  // v2 in place byte for byte, executable, and running.
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(ModeBits(binary_), 0755u);
  EXPECT_EQ(NodeAnswer(), "200 v2");
  // Two restarts: the fixture's first start of v1 and the update's restart into v2.
  EXPECT_EQ(RestartCount(), 2);
  // v1 kept in the backup directory, named after the time and the version installed over it.
  const std::vector<std::string> backups = FilesIn(dir_.Join("backups"));
  ASSERT_EQ(backups.size(), 1u);
  // The name is the time of the install in UTC followed by the new version, as in
  // kolvo-node-20240101T000000Z-v2; only one backup exists because only one install happened.
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(kolvo-node-\d{8}T\d{6}Z-v2)")))
      << backups[0];
  EXPECT_EQ(ReadFile(dir_.Join("backups/" + backups[0])), v1);
  // The downloaded bytes stay in the work directory under the version's name with a .staging
  // suffix after the install.
  EXPECT_EQ(ReadFile(dir_.Join("releases/v2.staging")), v2);

  const std::string& cur = current_version_;
  // Reports arrive in this order. The version field stays at the running version until the healthy
  // report, where it becomes v2. binary_sha256 appears from verifying on, and previous_version
  // appears from restarting on.
  EXPECT_EQ(panel_.StatusBodies(),
            (std::vector<std::string>{
                Body({{"status", "downloading"}, {"version", cur}, {"target_version", "v2"}}),
                Body({{"status", "verifying"},
                      {"version", cur},
                      {"target_version", "v2"},
                      {"binary_sha256", digest}}),
                Body({{"status", "installing"},
                      {"version", cur},
                      {"target_version", "v2"},
                      {"binary_sha256", digest}}),
                Body({{"status", "restarting"},
                      {"version", cur},
                      {"target_version", "v2"},
                      {"previous_version", cur},
                      {"binary_sha256", digest}}),
                Body({{"status", "healthy"},
                      {"version", "v2"},
                      {"target_version", "v2"},
                      {"previous_version", cur},
                      {"binary_sha256", digest}}),
            }));
  // Every status report carries these headers; the node id is the same 7 that appears in the check
  // path below.
  for (const RecordedRequest& r : panel_.StatusReports()) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Kolvo-Node-Id"), "7");
    EXPECT_EQ(r.Header("User-Agent"), "kolvo-node-updater");
  }
  const std::vector<RecordedRequest> checks = panel_.Checks();
  ASSERT_EQ(checks.size(), 1u);
  // One check per cycle, sent with the running version as current_version.
  EXPECT_EQ(checks[0].target, "/kolvo-node/api/v1/nodes/7/updates/check?current_version=" + cur);
  ExpectSecretConfined(run);
}

TEST_F(UpdateTest, UnhealthyReleaseIsRolledBack) {
  // v3 is built to answer 503, so the health wait runs out and the cycle must restore v2.
  const std::string v2 = Release("v2"), v3 = Release("v3", 503);
  InstallAndStart(v2, "v2");
  SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));

  ProgramResult run = RunOnce();
  const std::string cause = "health check timeout: context deadline exceeded";
  EXPECT_EQ(run.exit_code, 1);
  // The same cause text appears in three places: on stderr, in the WARN line's error field, and in
  // the rolled_back report below.
  EXPECT_EQ(run.err, "kolvo-node-updater: " + cause + "\n");
  EXPECT_EQ(LogLines(run.out),
            std::vector<std::string>{"level=WARN msg=\"kolvo-node update rolled back\" "
                                     "target_version=v3 error=\"" +
                                     cause + "\""});

  // v2 restored byte for byte, with the bits of its backup, and restarted.
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(ModeBits(binary_), 0755u);
  EXPECT_EQ(RestartCount(), 3);  // the first start, the update, the rollback
  EXPECT_TRUE(WaitForNode("v2")) << NodeAnswer();

  const std::vector<std::string> bodies = panel_.StatusBodies();
  // Five reports: downloading, verifying, installing, restarting, rolled_back. No healthy report
  // is ever sent.
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[3], Body({{"status", "restarting"},
                             {"version", current_version_},
                             {"target_version", "v3"},
                             {"previous_version", current_version_},
                             {"binary_sha256", Sha256Hex(v3)}}));
  // The rolled_back report carries the cause but neither previous_version nor binary_sha256.
  EXPECT_EQ(bodies[4], Body({{"status", "rolled_back"},
                             {"version", current_version_},
                             {"target_version", "v3"},
                             {"error", cause}}));
  ExpectSecretConfined(run);
}

// An install that fails (its ".new" sibling cannot be created) is rolled back: the backup goes
// back and the service is restarted once, so that it runs the restored binary.
TEST_F(UpdateTest, FailedInstallIsRolledBackWithOneRestart) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  // A directory already at the ".new" path makes creating the sibling fail after the download and
  // verification have succeeded.
  ASSERT_EQ(::mkdir((binary_ + ".new").c_str(), 0755), 0);
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));

  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(binary_ + ".new"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(binary_), v1);
  // No restart happened before the failure, so the rollback's restart is the only one added to the
  // first start.
  EXPECT_EQ(RestartCount(), 2);  // the first start and the rollback's
  EXPECT_TRUE(WaitForNode("v1")) << NodeAnswer();
  std::vector<std::string> statuses;
  for (const std::string& body : panel_.StatusBodies()) {
    // Each body begins with {"status":" which is 11 characters, so this takes the value up to its
    // closing quote; for example {"status":"downloading",...} yields downloading. This relies on
    // status being the first key, as Body writes it.
    statuses.push_back(body.substr(11, body.find('"', 11) - 11));
  }
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"downloading", "verifying", "installing", "rolled_back"}));
  ExpectSecretConfined(run);
}

TEST_F(UpdateTest, DigestMismatchInstallsNothing) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  // A digest of other bytes, so the downloaded v2 can never match it.
  const std::string wrong = Sha256Hex("something else");
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), wrong);

  ProgramResult run = RunOnce();
  const std::string error = "sha256 mismatch: got=" + Sha256Hex(v2) + " expected=" + wrong;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "kolvo-node-updater: " + error + "\n");
  EXPECT_EQ(run.out, "");

  EXPECT_EQ(ReadFile(binary_), v1);
  // A mismatch stops the cycle before the install: no backup is made, there is no extra restart,
  // and stdout stays empty.
  EXPECT_TRUE(FilesIn(dir_.Join("backups")).empty());
  EXPECT_EQ(RestartCount(), 1);
  EXPECT_EQ(NodeAnswer(), "200 v1");
  const std::vector<std::string> bodies = panel_.StatusBodies();
  // Only downloading, verifying and failed are reported. The failed report carries the digest
  // actually computed from the download, not the expected one.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], Body({{"status", "failed"},
                             {"version", current_version_},
                             {"target_version", "v2"},
                             {"error", error},
                             {"binary_sha256", Sha256Hex(v2)}}));
  ExpectSecretConfined(run);
}

TEST_F(UpdateTest, ManifestTurnsNoneIntoUpdate) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  // The manifest is served by the panel's own server, and the check reply says none while naming
  // the manifest. The update is only found inside the manifest, so installing v2 shows the
  // manifest was followed.
  const std::string manifest_url = panel_.AddManifest(
      "/manifests/stable.json", R"({"action":"update","version":"v2","download_url":")" +
                                    releases_.Add("/releases/v2", v2) + R"(","sha256":")" +
                                    Sha256Hex(v2) + R"("})");
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none","manifest_url":")" +
                       manifest_url + R"("}})");

  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(NodeAnswer(), "200 v2");
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back(), Body({{"status", "healthy"},
                                 {"version", "v2"},
                                 {"target_version", "v2"},
                                 {"previous_version", current_version_},
                                 {"binary_sha256", Sha256Hex(v2)}}));
  // The manifest was fetched once, with the node's identity.
  int fetched = 0;
  for (const RecordedRequest& r : panel_.Requests()) {
    if (r.path != "/manifests/stable.json") continue;
    ++fetched;
    EXPECT_EQ(r.Header("X-Kolvo-Node-Id"), "7");
  }
  EXPECT_EQ(fetched, 1);
  ExpectSecretConfined(run);
}

TEST_F(UpdateTest, VanishedBackupFailsTheRollback) {
  const std::string v2 = Release("v2"), v3 = Release("v3", 503);
  InstallAndStart(v2, "v2");
  SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));
  WriteFile(dir_.Join("drop-backups"), "");  // the update's restart deletes the backup

  ProgramResult run = RunOnce();
  // When the restore fails, its error is appended to the health cause after "; rollback failed: ".
  const std::string prefix = "health check timeout: context deadline exceeded; rollback failed: ";
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_TRUE(run.err.starts_with("kolvo-node-updater: " + prefix)) << run.err;
  EXPECT_NE(run.err.find("no such file or directory"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");  // no rollback warning: nothing was rolled back

  // v3 stays where the install put it; no restart after the failed restore.
  EXPECT_EQ(ReadFile(binary_), v3);
  // Two restarts: the first start and the update's. A failed restore is not followed by a restart.
  EXPECT_EQ(RestartCount(), 2);
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_EQ(bodies.size(), 5u);
  // Strips the program prefix and the trailing newline; for example "kolvo-node-updater: X\n"
  // gives "X". The failed report must carry exactly that text.
  const std::string error =
      run.err.substr(std::string("kolvo-node-updater: ").size(),
                     run.err.size() - std::string("kolvo-node-updater: ").size() - 1);
  EXPECT_EQ(bodies[4], Body({{"status", "failed"},
                             {"version", current_version_},
                             {"target_version", "v3"},
                             {"error", error}}));
  ExpectSecretConfined(run);
}

TEST_F(UpdateTest, NothingToDoSendsOneReport) {
  InstallAndStart(Release("v1"), "v1");
  struct Case {
    const char* data;
    std::string body;
  };
  // An action with spaces and capitals, and an empty action, are both treated as no update.
  // Without a version in the reply, the report carries no target_version.
  const Case kCases[] = {
      {R"({"action":"none","version":"v1"})",
       Body({{"status", "no_update"}, {"version", current_version_}, {"target_version", "v1"}})},
      {R"({"action":" Pinned ","version":"v1"})",
       Body({{"status", "no_update"}, {"version", current_version_}, {"target_version", "v1"}})},
      {R"({"action":""})", Body({{"status", "no_update"}, {"version", current_version_}})},
  };
  for (const Case& c : kCases) {
    panel_.SetCheckReply(std::string(R"({"ret":1,"msg":"ok","data":)") + c.data + "}");
    const size_t before = panel_.StatusBodies().size();
    ProgramResult run = RunOnce();
    EXPECT_EQ(run.exit_code, 0) << c.data << run.err;
    EXPECT_EQ(run.out, "") << c.data;
    EXPECT_EQ(run.err, "") << c.data;
    const std::vector<std::string> bodies = panel_.StatusBodies();
    // Exactly one no_update report is sent per cycle, and nothing else.
    ASSERT_EQ(bodies.size(), before + 1) << c.data;
    EXPECT_EQ(bodies.back(), c.body);
    ExpectSecretConfined(run);
  }
  // The work directory is for downloads: a cycle that downloads nothing never creates it. Only
  // the record of how the cycle ended is kept, in the state directory.
  EXPECT_FALSE(Exists(dir_.Join("releases")));
  EXPECT_EQ(FilesIn(dir_.Join("releases.state")), std::vector<std::string>{"state.json"});
  EXPECT_FALSE(Exists(dir_.Join("backups")));
  EXPECT_EQ(RestartCount(), 1);
  // The release server was never asked for anything, and the node kept its single first start.
  EXPECT_TRUE(releases_.Requests().empty());
}

TEST_F(UpdateTest, IgnoredSigchldCannotTurnAFailedRestartIntoSuccess) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));
  // This marker makes the restart script exit with status 3 and print "cannot restart", as the
  // expected error shows.
  WriteFile(dir_.Join("fail-restart"), "");

  // Started by a parent that ignores SIGCHLD, which the program inherits across exec.
  ProgramResult run = RunProgram(
      {"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" once -c \"$1\"", UpdaterBinary(), config_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "kolvo-node-updater: restart command failed: exit status 3: cannot restart\n");
  EXPECT_EQ(ReadFile(binary_), v1);
  ASSERT_FALSE(panel_.StatusBodies().empty());
  // Because the failure is seen, the cycle ends rolled back with v1 in place, not reported as
  // healthy.
  EXPECT_NE(panel_.StatusBodies().back().find("\"status\":\"rolled_back\""), std::string::npos);
}

}  // namespace
}  // namespace kolvo::testing
