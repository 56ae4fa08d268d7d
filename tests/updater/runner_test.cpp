// The update cycle in process, against a test panel, a release server, real files and a restart
// script: every status report of the cycle and of the rollback, field by field.

#include "updater/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "buildinfo/info.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"
#include "updater/held_releases.h"
#include "updater/install_record.h"

namespace kolvo::updater {
namespace {

using kolvo::testing::ReadFile;
using kolvo::testing::Sha256Hex;
using kolvo::testing::WriteFile;

// Builds a status body as the client writes it: keys in the order given, with every empty value
// left out except status. Values go in unescaped, so only plain text works. E.g.
// Body({{"status","failed"},{"version",""},{"error","x"}}) gives {"status":"failed","error":"x"}.
std::string Body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (value.empty() && std::string(key) != "status") continue;
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":\"" + value + "\"";
  }
  return out + "}";
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NONBLOCK lets LogOutput stop when the pipe is drained instead of blocking, and O_CLOEXEC
    // keeps the restart script from inheriting the pipe.
    ASSERT_EQ(pipe2(log_pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    logger_ = std::make_unique<Logger>(log_pipe_[1]);
    // Every expected report carries this version, whether the update went through or not.
    current_ = buildinfo::Current().version;
    binary_ = dir_.Join("kolvo-node");
    // The installed binary starts as kOld with mode 0755; tests check afterwards whether it still
    // holds kOld.
    WriteFile(binary_, kOld, 0755);
    // Fails with "boom" while dir/fail-restart exists; dir/fail-restart-once fails one call. A
    // call that does not fail takes 1.5 s while dir/slow-restart exists, and says in
    // restarts-done.log that it got to its end.
    WriteFile(dir_.Join("restart.sh"),
              "#!/bin/sh\n"
              "echo run >>'" +
                  dir_.Join("restarts.log") +
                  "'\n"
                  "if [ -f '" +
                  dir_.Join("fail-restart-once") + "' ]; then rm '" +
                  dir_.Join("fail-restart-once") +
                  "'; echo boom; exit 3; fi\n"
                  "if [ -f '" +
                  dir_.Join("fail-restart") + "' ]; then echo boom; exit 3; fi\n" + "if [ -f '" +
                  dir_.Join("slow-restart") + "' ]; then sleep 1.5; fi\n" + "echo done >>'" +
                  dir_.Join("restarts-done.log") + "'\n",
              0755);
    cfg_.panel.api_base = panel_.URL();
    cfg_.panel.timeout = "5s";
    cfg_.node.node_id = 7;
    cfg_.node.node_secret = "secret";
    cfg_.paths.current_binary = binary_;
    cfg_.paths.work_dir = dir_.Join("releases");
    cfg_.paths.backup_dir = dir_.Join("backups");
    cfg_.service.name = "kolvo-node";
    cfg_.service.restart_command = {dir_.Join("restart.sh")};
    cfg_.service.health_timeout = "3s";
    cfg_.service.health_interval = "50ms";
    cfg_.service.rollback_on_failure = true;
    // A digest is required, which is why OfferUpdate always sends sha256.
    cfg_.security.require_sha256 = true;
    cfg_.runtime.poll_interval = "60s";
  }

  void TearDown() override {
    close(log_pipe_[0]);
    close(log_pipe_[1]);
  }

  // Publishes kNew at /v2 and makes the panel offer it as v2 with its digest; extra is pasted into
  // the data object after sha256, so it must begin with a comma.
  void OfferUpdate(const std::string& extra = "") {
    const std::string url = releases_.Add("/v2", kNew);
    panel_.SetCheckReply(R"({"ret":1,"data":{"action":"update","version":"v2","download_url":")" +
                         url + R"(","sha256":")" + Sha256Hex(kNew) + "\"" + extra + "}}");
  }

  // A fresh Runner per call: one cycle sees what earlier ones left only through files, the panel
  // and the release server.
  Status Run() {
    Runner runner(*logger_, cfg_);
    return runner.RunOnce(Context::Background());
  }

  // Reads until read returns 0, or fails with EAGAIN on the empty non-blocking pipe. What it reads
  // is consumed, so a later call sees only newer lines.
  std::string LogOutput() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(log_pipe_[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Each script run appends one line before anything can fail, so the count includes failed
  // restarts.
  int Restarts() {
    std::ifstream in(dir_.Join("restarts.log"));
    int n = 0;
    std::string line;
    while (std::getline(in, line))
      ++n;
    return n;
  }

  static constexpr const char* kOld = "old node binary\n";
  static constexpr const char* kNew = "new node binary\n";
  kolvo::testing::TempDir dir_;
  kolvo::testing::TestPanel panel_{7};
  kolvo::testing::ReleaseServer releases_;
  int log_pipe_[2] = {-1, -1};
  std::unique_ptr<Logger> logger_;
  Config cfg_;
  std::string current_;
  std::string binary_;
};

TEST_F(RunnerTest, FailuresBeforeTheBackupLeaveTheBinaryAlone) {
  const std::string digest = Sha256Hex(kNew);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want_error_part;  // the cycle's error contains this
    // The reports expected, given the cycle's error text.
    std::function<std::vector<std::string>(const std::string&)> bodies;
  };
  // The error text in the expected reports is the cycle's own, passed in as e. target_version is
  // missing where no usable version was known, as for the refused check or the blank version, and
  // the unknown action word appears lower-cased.
  const std::vector<Case> cases = {
      {"check refused by status", [&] { panel_.SetCheckReply("{}", 503); }, "status=503",
       [&](const std::string& e) {
         return std::vector{Body({{"status", "failed"}, {"version", current_}, {"error", e}})};
       }},
      {"manifest missing",
       [&] {
         panel_.SetCheckReply(R"({"ret":1,"data":{"action":"update","version":"v2",)"
                              R"("manifest_url":")" +
                              panel_.URL("/nowhere.json") + "\"}}");
       },
       "manifest GET status=404",
       [&](const std::string& e) {
         return std::vector{Body({{"status", "failed"},
                                  {"version", current_},
                                  {"target_version", "v2"},
                                  {"error", e}})};
       }},
      {"unknown action word",
       [&] { panel_.SetCheckReply(R"({"ret":1,"data":{"action":"Rollback","version":"v2"}})"); },
       "unsupported update action=rollback",
       [&](const std::string& e) {
         return std::vector{Body({{"status", "failed"},
                                  {"version", current_},
                                  {"target_version", "v2"},
                                  {"error", e}})};
       }},
      {"blank version",
       [&] { panel_.SetCheckReply(R"({"ret":1,"data":{"action":"update","version":"  "}})"); },
       "update version is required",
       [&](const std::string& e) {
         return std::vector{Body({{"status", "failed"}, {"version", current_}, {"error", e}})};
       }},
      {"release missing",
       [&] {
         panel_.SetCheckReply(R"({"ret":1,"data":{"action":"update","version":"v2",)"
                              R"("download_url":")" +
                              releases_.Add("/other", "x") + "-gone\"}}");
       },
       "download status=404",
       [&](const std::string& e) {
         return std::vector{
             Body({{"status", "downloading"}, {"version", current_}, {"target_version", "v2"}}),
             Body({{"status", "failed"},
                   {"version", current_},
                   {"target_version", "v2"},
                   {"error", e}})};
       }},
      {"installed binary missing",
       [&] {
         OfferUpdate();
         // With no binary to back up, the cycle fails at the backup, after the first three
         // reports.
         std::filesystem::remove(binary_);
       },
       "no such file or directory",
       [&](const std::string& e) {
         return std::vector{
             Body({{"status", "downloading"}, {"version", current_}, {"target_version", "v2"}}),
             Body({{"status", "verifying"},
                   {"version", current_},
                   {"target_version", "v2"},
                   {"binary_sha256", digest}}),
             Body({{"status", "installing"},
                   {"version", current_},
                   {"target_version", "v2"},
                   {"binary_sha256", digest}}),
             // The backup's failure carries no digest.
             Body({{"status", "failed"},
                   {"version", current_},
                   {"target_version", "v2"},
                   {"error", e}})};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored each time, because the previous case may have removed it.
    WriteFile(binary_, kOld, 0755);
    c.setup();
    // Reports before this point belong to earlier cases and are cut off below.
    const size_t before = panel_.StatusBodies().size();
    Status result = Run();
    ASSERT_FALSE(result.has_value());
    const std::string error = result.error().message();
    EXPECT_NE(error.find(c.want_error_part), std::string::npos) << error;
    std::vector<std::string> bodies = panel_.StatusBodies();
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<long>(before));
    EXPECT_EQ(bodies, c.bodies(error));
    // No case got as far as writing a backup.
    EXPECT_TRUE(!kolvo::testing::Exists(dir_.Join("backups")) ||
                std::filesystem::is_empty(dir_.Join("backups")));
    // The missing-binary case leaves no file to compare.
    if (kolvo::testing::Exists(binary_)) {
      EXPECT_EQ(ReadFile(binary_), kOld);
    }
  }
  EXPECT_EQ(Restarts(), 0);
  // None of these early failures writes to the log.
  EXPECT_EQ(LogOutput(), "");
}

TEST_F(RunnerTest, FailedRestartIsRolledBack) {
  OfferUpdate();
  // Only the update's restart fails: the script removes the marker, so the rollback's restart
  // succeeds.
  WriteFile(dir_.Join("fail-restart-once"), "");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  const std::string cause = "restart command failed: exit status 3: boom";
  EXPECT_EQ(result.error().message(), cause);
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_EQ(Restarts(), 2);  // the update's and the rollback's
  const std::vector<std::string> bodies = panel_.StatusBodies();
  // The five reports are downloading, verifying, installing, restarting and then rolled_back.
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[4], Body({{"status", "rolled_back"},
                             {"version", current_},
                             {"target_version", "v2"},
                             {"error", cause}}));
  const std::string log = LogOutput();
  EXPECT_NE(log.find(" level=WARN msg=\"kolvo-node update rolled back\" target_version=v2 "
                     "error=\"" +
                     cause + "\"\n"),
            std::string::npos)
      << log;
}

// A rollback's restart slower than both the health wait and the panel's time limit: it runs to
// its end (killed halfway, it could leave the service stopped), and the report after it still
// gets the panel's whole time limit.
TEST_F(RunnerTest, SlowRollbackRestartRunsToItsEndAndStillReportsRolledBack) {
  // Both limits are 1 s, shorter than the 1.5 s the slow restart takes.
  cfg_.panel.timeout = "1s";
  cfg_.service.health_timeout = "1s";
  OfferUpdate();
  WriteFile(dir_.Join("fail-restart-once"), "");
  WriteFile(dir_.Join("slow-restart"), "");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_EQ(Restarts(), 2);
  // The failing first run exits before the line that writes done, so a single done proves the
  // rollback's restart ran to its end.
  EXPECT_EQ(ReadFile(dir_.Join("restarts-done.log")), "done\n");
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[4], Body({{"status", "rolled_back"},
                             {"version", current_},
                             {"target_version", "v2"},
                             {"error", "restart command failed: exit status 3: boom"}}));
}

TEST_F(RunnerTest, RestartFailingDuringRollbackStillCountsAsRolledBack) {
  OfferUpdate();
  // The marker stays, so both the update's and the rollback's restart fail.
  WriteFile(dir_.Join("fail-restart"), "");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  // The result keeps the update's failure; the last report is still rolled_back and the binary
  // holds kOld again.
  EXPECT_EQ(result.error().message(), "restart command failed: exit status 3: boom");
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_EQ(Restarts(), 2);
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_TRUE(bodies.back().starts_with(R"({"status":"rolled_back")")) << bodies.back();
}

TEST_F(RunnerTest, FailedInstallIsRolledBackWithoutAnyRestart) {
  OfferUpdate();
  // A directory where the install's sibling file must go makes the install fail.
  std::filesystem::create_directory(binary_ + ".new");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  const std::string cause = result.error().message();
  // The error names the path that the directory blocks.
  EXPECT_NE(cause.find(binary_ + ".new"), std::string::npos) << cause;
  EXPECT_EQ(ReadFile(binary_), kOld);
  // The service never left the old binary: neither the update nor the rollback restarts it.
  EXPECT_EQ(Restarts(), 0);
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_EQ(bodies.size(), 4u);  // no "restarting"
  EXPECT_EQ(bodies[3], Body({{"status", "rolled_back"},
                             {"version", current_},
                             {"target_version", "v2"},
                             {"error", cause}}));
}

TEST_F(RunnerTest, RollbackSwitchedOffOnlyWhenActionAndConfigurationBothSayNo) {
  struct Case {
    const char* name;
    std::optional<bool> config;
    bool action_flag;
    bool restored;
  };
  // The binary is restored in every case but the one where both the configuration and the action
  // say false; nullopt counts as on.
  const Case cases[] = {
      {"both off", false, false, false},
      {"action asks for it", false, true, true},
      {"configuration default", std::nullopt, false, true},
      {"configuration on", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(binary_, kOld, 0755);
    // Cleared so that Restarts counts only this case's runs.
    std::filesystem::remove(dir_.Join("restarts.log"));
    // Rewritten each case, since the script deletes it on its first run.
    WriteFile(dir_.Join("fail-restart-once"), "");
    cfg_.service.rollback_on_failure = c.config;
    OfferUpdate(c.action_flag ? R"(,"rollback_on_failure":true)" : "");
    const size_t before = panel_.StatusBodies().size();
    Status result = Run();
    ASSERT_FALSE(result.has_value());
    const std::string cause = "restart command failed: exit status 3: boom";
    EXPECT_EQ(result.error().message(), cause);
    // Without a rollback the new binary stays after its one failed restart.
    EXPECT_EQ(ReadFile(binary_), c.restored ? kOld : kNew);
    EXPECT_EQ(Restarts(), c.restored ? 2 : 1);
    const std::vector<std::string> bodies = panel_.StatusBodies();
    // Five reports either way; only the last status word differs.
    ASSERT_EQ(bodies.size(), before + 5);
    EXPECT_EQ(bodies.back(), Body({{"status", c.restored ? "rolled_back" : "failed"},
                                   {"version", current_},
                                   {"target_version", "v2"},
                                   {"error", cause}}));
    const std::string log = LogOutput();
    EXPECT_EQ(log.find("rolled back") != std::string::npos, c.restored) << log;
  }
}

// The record exists from before the install's rename until the verdict, and is gone before the
// panel hears the verdict, so that no later cycle undoes a release the panel heard was healthy.
TEST_F(RunnerTest, InstallRecordSpansInstallToVerdict) {
  const std::string record = InstallRecordPath(cfg_.paths.work_dir);
  std::mutex mu;
  std::vector<std::string> seen;  // status word and whether the record existed meanwhile
  // Called as each status report arrives, so it records whether the record exists at that moment.
  panel_.OnStatus([&](const std::string& body) {
    // The text "status":" is 10 characters long, so at points to the first letter of the status
    // word, which runs to the next quote.
    const size_t at = body.find(R"("status":")") + 10;
    std::lock_guard lock(mu);
    seen.push_back(body.substr(at, body.find('"', at) - at) +
                   (kolvo::testing::Exists(record) ? " record" : ""));
  });
  auto take = [&] {
    std::lock_guard lock(mu);
    // Returns what was gathered and empties it for the next cycle.
    return std::exchange(seen, {});
  };
  OfferUpdate();
  ASSERT_TRUE(Run());
  // In a successful cycle the record exists only during restarting and is gone by healthy.
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                              "restarting record", "healthy"}));

  WriteFile(dir_.Join("fail-restart-once"), "");
  ASSERT_FALSE(Run());
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                              "restarting record", "rolled_back"}));

  // A rollback that fails is a verdict too.
  WriteFile(dir_.Join("restart.sh"), "#!/bin/sh\nrm -f '" + dir_.Join("backups") + "'/*\nexit 3\n",
            0755);
  // The replacement script deletes every backup and exits 3, so the rollback has nothing to
  // restore and its verdict is failed.
  ASSERT_FALSE(Run());
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                              "restarting record", "failed"}));
  // The record is gone after each of the three verdicts.
  EXPECT_FALSE(kolvo::testing::Exists(record));
}

// A record left by a cycle that was killed is finished before the panel is asked anything.
TEST_F(RunnerTest, LeftoverInstallRecordIsFinishedFirst) {
  struct Case {
    const char* name;
    const char* phase;
    const char* installed;  // what the binary holds when the cycle starts
    bool backup_exists;
    int restarts;
    const char* first_report;  // empty: none before the check
    bool asks_panel;
  };
  // A record left at installing with kOld in place means the rename never happened. With kNew, or
  // at rolling_back, the backup is restored and restarted. With no backup, the cycle reports
  // failed and stops before the panel check.
  const Case cases[] = {
      // Killed before the install's rename: nothing to undo.
      {"before the rename", "installing", kOld, true, 0, "", true},
      {"after the rename", "installing", kNew, true, 1, "rolled_back", true},
      // Killed inside the rollback after its rename: the service may still run the release.
      {"inside the rollback", "rolling_back", kOld, true, 1, "rolled_back", true},
      {"backup gone", "installing", kNew, false, 0, "failed", false},
  };
  const std::string error = "update to v2 was interrupted before its health verdict";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared and rebuilt, so each case starts with at most its own backup.
    std::filesystem::remove_all(dir_.Join("backups"));
    std::filesystem::remove(dir_.Join("restarts.log"));
    std::filesystem::create_directories(dir_.Join("backups"));
    // The record points at this path; the file exists only where backup_exists is set.
    const std::string backup = dir_.Join("backups/kolvo-node-20250102T030405Z-v2");
    if (c.backup_exists) WriteFile(backup, kOld, 0700);
    WriteFile(binary_, c.installed, 0755);
    // Fields in order: phase, version, the digest of kNew, and the backup path.
    ASSERT_TRUE(WriteInstallRecord(cfg_.paths.work_dir,
                                   InstallRecord{c.phase, "v2", Sha256Hex(kNew), backup}));
    const size_t before = panel_.Requests().size();

    Status result = Run();
    EXPECT_EQ(result.has_value(), c.asks_panel);
    // With a backup the binary ends as kOld; without one, kNew stays in place.
    EXPECT_EQ(ReadFile(binary_), c.backup_exists ? kOld : kNew);
    if (c.backup_exists) {
      // Mode 0700 is the backup file's own mode, so it shows the binary was replaced from the
      // backup; 0755 shows it was left untouched.
      EXPECT_EQ(kolvo::testing::ModeBits(binary_), c.restarts > 0 ? 0700u : 0755u);
    }
    EXPECT_EQ(Restarts(), c.restarts);
    EXPECT_FALSE(kolvo::testing::Exists(InstallRecordPath(cfg_.paths.work_dir)));
    // Requests covers the check as well as the status reports.
    const std::vector<kolvo::testing::RecordedRequest> requests = panel_.Requests();
    size_t next = before;
    if (std::string(c.first_report) == "rolled_back") {
      ASSERT_GT(requests.size(), next);
      EXPECT_EQ(requests[next++].body, Body({{"status", "rolled_back"},
                                             {"version", current_},
                                             {"target_version", "v2"},
                                             {"error", error}}));
    } else if (std::string(c.first_report) == "failed") {
      ASSERT_GT(requests.size(), next);
      // With no backup, the report appends the rollback's failure, beginning with a failed stat on
      // the backup path.
      EXPECT_TRUE(requests[next++].body.starts_with(R"({"status":"failed","version":")" + current_ +
                                                    R"(","target_version":"v2","error":")" + error +
                                                    "; rollback failed: stat "))
          << requests[next - 1].body;
    }
    // Then the cycle proper (the panel offers nothing), or nothing at all.
    EXPECT_EQ(requests.size(), next + (c.asks_panel ? 2 : 0));
    if (c.asks_panel) {
      EXPECT_EQ(requests[next].method, "GET");
    }
  }
}

TEST_F(RunnerTest, RejectedReportsDoNotChangeTheCycle) {
  OfferUpdate();
  // Status reports are refused both by code 500 and by ret 0.
  panel_.SetStatusReply(R"({"ret":0,"msg":"no"})", 500);
  Status result = Run();
  // The refusals are ignored: the update still installs and the cycle succeeds.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(ReadFile(binary_), kNew);
  EXPECT_EQ(panel_.StatusBodies().size(), 5u);  // every stage still tried
  const std::string log = LogOutput();
  EXPECT_NE(log.find(" level=INFO msg=\"kolvo-node update installed\" version=v2 sha256=" +
                     Sha256Hex(kNew) + "\n"),
            std::string::npos)
      << log;
}

// Every way a release can end rolled back here, and a failed rollback, puts it on hold; a
// release left in place by choice is not.
TEST_F(RunnerTest, RolledBackReleasesAreHeld) {
  // A hold of one hour, long enough that the second cycle below still finds v2 held.
  cfg_.runtime.failed_release_hold = "1h";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before a cycle that ends in the rollback
    bool held;
  };
  const std::string backup = dir_.Join("backups/kolvo-node-20250102T030405Z-v2");
  // Leaves a record as if a cycle was killed after renaming kNew into place; an ASSERT inside the
  // lambda returns from the lambda only.
  auto interrupted = [&](bool backup_exists) {
    std::filesystem::create_directories(dir_.Join("backups"));
    if (backup_exists) WriteFile(backup, kOld, 0700);
    WriteFile(binary_, kNew, 0755);
    ASSERT_TRUE(WriteInstallRecord(cfg_.paths.work_dir,
                                   InstallRecord{"installing", "v2", Sha256Hex(kNew), backup}));
  };
  const Case cases[] = {
      {"restart fails",
       [&] {
         OfferUpdate();
         WriteFile(dir_.Join("fail-restart-once"), "");
       },
       true},
      {"install fails",
       [&] {
         OfferUpdate();
         std::filesystem::create_directory(binary_ + ".new");
       },
       true},
      {"interrupted install rolled back", [&] { interrupted(true); }, true},
      {"rollback fails", [&] { interrupted(false); }, true},
      {"rollback switched off",
       [&] {
         cfg_.service.rollback_on_failure = false;
         OfferUpdate(R"(,"rollback_on_failure":false)");
         WriteFile(dir_.Join("fail-restart-once"), "");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cfg_.paths.work_dir);
    std::filesystem::remove_all(dir_.Join("backups"));
    std::filesystem::remove_all(binary_ + ".new");
    WriteFile(binary_, kOld, 0755);
    // The check offers nothing, so unless a case offers v2 itself, the cycle after a finished
    // leftover record installs nothing.
    panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
    // Reset because the last case switches it off.
    cfg_.service.rollback_on_failure = true;
    c.arrange();
    (void)Run();

    // Read from work_dir, which each case removed first, so only this case's hold can appear.
    auto held = ReadHeldReleases(cfg_.paths.work_dir);
    ASSERT_TRUE(held) << held.error().message();
    // Exactly one hold after each rollback or failed rollback, and none when the release was left
    // in place by choice.
    ASSERT_EQ(held->size(), c.held ? 1u : 0u);
    if (!c.held) continue;
    EXPECT_EQ((*held)[0].version, "v2");
    EXPECT_EQ((*held)[0].sha256, Sha256Hex(kNew));

    // Offered again: refused before any download.
    std::filesystem::remove_all(binary_ + ".new");
    WriteFile(binary_, kOld, 0755);
    OfferUpdate();
    const size_t downloads = releases_.Requests().size();
    const int restarts = Restarts();
    Status again = Run();
    ASSERT_FALSE(again);
    // The refusal names the version and digest, while the download count, restarts and binary stay
    // as they were.
    EXPECT_TRUE(again.error().message().starts_with("release v2 (sha256 " + Sha256Hex(kNew) +
                                                    ") failed here at "))
        << again.error().message();
    EXPECT_EQ(releases_.Requests().size(), downloads);
    EXPECT_EQ(Restarts(), restarts);
    EXPECT_EQ(ReadFile(binary_), kOld);
  }
}

TEST_F(RunnerTest, MetricsFileThatCannotBeWrittenChangesNothing) {
  // A directory that does not exist, so the metrics file cannot be opened.
  cfg_.runtime.metrics_file = dir_.Join("absent/kolvo_node_updater.prom");
  Runner runner(*logger_, cfg_);
  // The cycle still succeeds, and it is still counted in the figures.
  EXPECT_TRUE(runner.RunOnce(Context::Background()));
  EXPECT_EQ(runner.figures().cycles[1], 1);  // no_update
  const std::string log = LogOutput();
  EXPECT_NE(
      log.find(" level=WARN msg=\"metrics file not written\" error=\"open " +
               dir_.Join("absent/.kolvo_node_updater.prom." + std::to_string(getpid()) + ".tmp") +
               ": no such file or directory\"\n"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace kolvo::updater
