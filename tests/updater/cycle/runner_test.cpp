// The update cycle in process, against a test panel, a release server, real files and a restart
// script: every status report of the cycle and of the rollback, field by field.

#include "updater/cycle/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"
#include "updater/cycle/runner_fixture.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/cycle_state.h"
#include "updater/state/held_releases.h"
#include "updater/state/install_record.h"

namespace kolvo::updater {
namespace {

using kolvo::testing::Body;
using kolvo::testing::ReadFile;
using kolvo::testing::Sha256Hex;
using kolvo::testing::WriteFile;

class RunnerTest : public RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    cfg_.service.name = "kolvo-node";
    cfg_.service.health_timeout = "3s";
    cfg_.service.health_interval = "50ms";
    cfg_.runtime.poll_interval = "60s";
  }

  int Restarts() { return kolvo::testing::CountLines(dir_.Join("restarts.log")); }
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
    WriteFile(binary_, kOld, 0755);
    c.setup();
    const size_t before = panel_.StatusBodies().size();
    Status result = Run();
    ASSERT_FALSE(result.has_value());
    const std::string error = result.error().message();
    EXPECT_NE(error.find(c.want_error_part), std::string::npos) << error;
    std::vector<std::string> bodies = panel_.StatusBodies();
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<long>(before));
    EXPECT_EQ(bodies, c.bodies(error));
    EXPECT_TRUE(!kolvo::testing::Exists(dir_.Join("backups")) ||
                std::filesystem::is_empty(dir_.Join("backups")));
    if (kolvo::testing::Exists(binary_)) {
      EXPECT_EQ(ReadFile(binary_), kOld);
    }
  }
  EXPECT_EQ(Restarts(), 0);
  EXPECT_EQ(log_.Take(), "");
}

TEST_F(RunnerTest, FailedRestartIsRolledBack) {
  OfferUpdate();
  WriteFile(dir_.Join("fail-restart-once"), "");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  const std::string cause = "restart command failed: exit status 3: boom";
  EXPECT_EQ(result.error().message(), cause);
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_EQ(Restarts(), 2);  // the update's and the rollback's
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[4], Body({{"status", "rolled_back"},
                             {"version", current_},
                             {"target_version", "v2"},
                             {"error", cause}}));
  const std::string log = log_.Take();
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
  cfg_.panel.timeout = "1s";
  cfg_.service.health_timeout = "1s";
  OfferUpdate();
  WriteFile(dir_.Join("fail-restart-once"), "");
  WriteFile(dir_.Join("slow-restart"), "");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_EQ(Restarts(), 2);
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
  WriteFile(dir_.Join("fail-restart"), "");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "restart command failed: exit status 3: boom");
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_EQ(Restarts(), 2);
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_TRUE(bodies.back().starts_with(R"({"status":"rolled_back")")) << bodies.back();
}

// A failed install is restored and the service restarted once, with the old binary in place, as
// after any restore; a cycle stopped before the install restarts nothing.
// An install that fails before it replaces anything, where the restore cannot write either (a
// read-only binary directory): the reports are a rollback that failed, as ever, but the reason
// says that the binary is the old one, and nothing was restarted.
TEST_F(RunnerTest, InstallThatNeverReplacedTheBinaryIsNoFailedRollback) {
  OfferUpdate();
  std::filesystem::create_directories(binary_ + ".new");
  std::filesystem::create_directories(binary_ + ".rollback");
  Status result = Run();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("; rollback failed: "), std::string::npos)
      << result.error().message();
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_EQ(Restarts(), 0);
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find(R"("status":"failed")"), std::string::npos) << bodies.back();
  EXPECT_EQ(ReadCycleState(OpenState()).value().last_cycle_reason, "install_failed");
}

TEST_F(RunnerTest, FailedInstallIsRolledBackWithOneRestart) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped before the install" : "not stopped");
    std::filesystem::remove(dir_.Join("restarts.log"));
    std::filesystem::remove(dir_.Join("restarted-binaries.log"));
    std::filesystem::remove_all(cfg_.paths.work_dir);
    std::filesystem::remove_all(cfg_.paths.state_dir);
    OfferUpdate();
    // A directory where the install's sibling file must go makes the install fail.
    std::filesystem::create_directories(binary_ + ".new");
    const size_t before = panel_.StatusBodies().size();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Runner runner(log_.logger(), cfg_);
    runner.OnStage([&, cancel = cancel](const std::string& stage) {
      if (stopped && stage.starts_with("installing")) cancel();
    });
    Status result = runner.RunOnce(ctx);
    cancel();
    ASSERT_FALSE(result.has_value());
    const std::string cause = result.error().message();
    EXPECT_NE(cause.find(binary_ + ".new"), std::string::npos) << cause;
    EXPECT_EQ(ReadFile(binary_), kOld);
    EXPECT_EQ(Restarts(), stopped ? 0 : 1);
    if (!stopped) {
      EXPECT_EQ(ReadFile(dir_.Join("restarted-binaries.log")), kOld);
    }
    const std::vector<std::string> bodies = panel_.StatusBodies();
    std::vector<std::string> words;
    for (size_t i = before; i < bodies.size(); ++i) {
      const size_t at = bodies[i].find(R"("status":")") + 10;
      words.push_back(bodies[i].substr(at, bodies[i].find('"', at) - at));
    }
    // No "restarting"; a stopped cycle's own reports fail from the stop on, the rollback's not.
    const std::vector<std::string> want =
        stopped ? std::vector<std::string>{"downloading", "verifying", "rolled_back"}
                : std::vector<std::string>{"downloading", "verifying", "installing", "rolled_back"};
    EXPECT_EQ(words, want);
    EXPECT_EQ(bodies.back(), Body({{"status", "rolled_back"},
                                   {"version", current_},
                                   {"target_version", "v2"},
                                   {"error", cause}}));
  }
}

TEST_F(RunnerTest, RollbackSwitchedOffOnlyWhenActionAndConfigurationBothSayNo) {
  struct Case {
    const char* name;
    std::optional<bool> config;
    bool action_flag;
    bool restored;
  };
  const Case cases[] = {
      {"both off", false, false, false},
      {"action asks for it", false, true, true},
      {"configuration default", std::nullopt, false, true},
      {"configuration on", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(binary_, kOld, 0755);
    std::filesystem::remove(dir_.Join("restarts.log"));
    WriteFile(dir_.Join("fail-restart-once"), "");
    cfg_.service.rollback_on_failure = c.config;
    OfferUpdate(c.action_flag ? R"(,"rollback_on_failure":true)" : "");
    const size_t before = panel_.StatusBodies().size();
    Status result = Run();
    ASSERT_FALSE(result.has_value());
    const std::string cause = "restart command failed: exit status 3: boom";
    EXPECT_EQ(result.error().message(), cause);
    EXPECT_EQ(ReadFile(binary_), c.restored ? kOld : kNew);
    EXPECT_EQ(Restarts(), c.restored ? 2 : 1);
    const std::vector<std::string> bodies = panel_.StatusBodies();
    ASSERT_EQ(bodies.size(), before + 5);
    EXPECT_EQ(bodies.back(), Body({{"status", c.restored ? "rolled_back" : "failed"},
                                   {"version", current_},
                                   {"target_version", "v2"},
                                   {"error", cause}}));
    const std::string log = log_.Take();
    EXPECT_EQ(log.find("rolled back") != std::string::npos, c.restored) << log;
  }
}

// The record exists from before the install's rename until the verdict, and is gone before the
// panel hears the verdict, so that no later cycle undoes a release the panel heard was healthy.
TEST_F(RunnerTest, InstallRecordSpansInstallToVerdict) {
  const std::string record = OpenState().PathOf(kInstallRecordName);
  std::mutex mu;
  std::vector<std::string> seen;  // status word and whether the record existed meanwhile
  panel_.OnStatus([&](const std::string& body) {
    const size_t at = body.find(R"("status":")") + 10;
    std::lock_guard lock(mu);
    seen.push_back(body.substr(at, body.find('"', at) - at) +
                   (kolvo::testing::Exists(record) ? " record" : ""));
  });
  auto take = [&] {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  };
  OfferUpdate();
  ASSERT_TRUE(Run());
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                              "restarting record", "healthy"}));

  WriteFile(dir_.Join("fail-restart-once"), "");
  ASSERT_FALSE(Run());
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                              "restarting record", "rolled_back"}));

  // A rollback that fails is a verdict too.
  WriteFile(dir_.Join("restart.sh"), "#!/bin/sh\nrm -f '" + dir_.Join("backups") + "'/*\nexit 3\n",
            0755);
  ASSERT_FALSE(Run());
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                              "restarting record", "failed"}));
  EXPECT_FALSE(kolvo::testing::Exists(record));
}

// A record left by a cycle that was killed is finished before the panel is asked anything, and
// only when the installed binary is what the record describes.
TEST_F(RunnerTest, LeftoverInstallRecordIsFinishedFirst) {
  constexpr const char* kByHand = "fixed by hand\n";
  struct Case {
    const char* name;
    const char* phase;
    const char* installed;  // what the binary holds when the cycle starts
    bool backup_exists;
    const char* after;  // what it holds after the cycle
    int restarts;
    const char* first_report;  // empty: none before the check
    std::string failure;       // what the failed report's error continues with, after the cause
    bool asks_panel;
  };
  const Case cases[] = {
      // Killed before the install's rename: nothing to undo.
      {"before the rename", "installing", kOld, true, kOld, 0, "", "", true},
      {"after the rename", "installing", kNew, true, kOld, 1, "rolled_back", "", true},
      // Killed inside the rollback after its rename: the service may still run the release.
      {"inside the rollback", "rolling_back", kOld, true, kOld, 1, "rolled_back", "", true},
      {"backup gone", "installing", kNew, false, kNew, 0, "failed", "; rollback failed: stat ",
       false},
      // An operator installed a binary by hand since: it stays, and the record goes.
      {"replaced by hand", "installing", kByHand, true, kByHand, 0, "failed",
       "; " + binary_ + " is now neither that release nor its backup: left as it is", false},
  };
  const std::string error = "update to v2 was interrupted before its health verdict";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Join("backups"));
    std::filesystem::remove(dir_.Join("restarts.log"));
    std::filesystem::create_directories(dir_.Join("backups"));
    const std::string backup = dir_.Join("backups/kolvo-node-20250102T030405Z-v2");
    if (c.backup_exists) WriteFile(backup, kOld, 0700);
    WriteFile(binary_, c.installed, 0755);
    ASSERT_TRUE(WriteInstallRecord(OpenState(), InstallRecord{c.phase, ResolvedBinaryPath(binary_),
                                                              "v2", Sha256Hex(kNew), backup}));
    const size_t before = panel_.Requests().size();

    Status result = Run();
    EXPECT_EQ(result.has_value(), c.asks_panel);
    EXPECT_EQ(ReadFile(binary_), c.after);
    EXPECT_EQ(kolvo::testing::ModeBits(binary_), c.restarts > 0 ? 0700u : 0755u);
    EXPECT_EQ(Restarts(), c.restarts);
    EXPECT_FALSE(kolvo::testing::Exists(OpenState().PathOf(kInstallRecordName)));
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
      EXPECT_TRUE(requests[next++].body.starts_with(R"({"status":"failed","version":")" + current_ +
                                                    R"(","target_version":"v2","error":")" + error +
                                                    c.failure))
          << requests[next - 1].body;
    }
    // Then the cycle proper (the panel offers nothing), or nothing at all.
    EXPECT_EQ(requests.size(), next + (c.asks_panel ? 2 : 0));
    if (c.asks_panel) {
      EXPECT_EQ(requests[next].method, "GET");
    }
  }
}

// A record or a list of held releases that is not a plain file of ours is an error that names
// it; nothing is restored from it and the cycle does not hang on it.
TEST_F(RunnerTest, StateFilesAreReadOnlyWhenTheyArePlainFilesOfOurs) {
  const std::string record = OpenState().PathOf(kInstallRecordName);
  const std::string held = OpenState().PathOf(kHeldReleasesName);
  const std::string backup = dir_.Join("backups/kolvo-node-20250102T030405Z-v2");
  const std::string other_binary = dir_.Join("other/kolvo-node");
  auto write_record = [&](const std::string& binary, const std::string& backup_path) {
    ASSERT_TRUE(WriteInstallRecord(
        OpenState(), InstallRecord{"installing", binary, "v2", Sha256Hex(kNew), backup_path}));
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the cycle's error
  };
  const Case cases[] = {
      {"record links to a device", [&] { std::filesystem::create_symlink("/dev/zero", record); },
       "install record: " + record + " is a symbolic link"},
      {"record is a FIFO", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); },
       "install record: " + record + " is not a regular file"},
      {"record names a file outside the backups",
       [&] {
         WriteFile(dir_.Join("secret"), kNew, 0600);
         write_record(ResolvedBinaryPath(binary_), dir_.Join("secret"));
       },
       "install record " + record + ": " + dir_.Join("secret") + " is not a backup in " +
           dir_.Join("backups")},
      {"record names a link in the backups",
       [&] {
         WriteFile(dir_.Join("secret"), kNew, 0600);
         std::filesystem::create_symlink(dir_.Join("secret"), backup);
         write_record(ResolvedBinaryPath(binary_), backup);
       },
       "install record " + record + ": " + backup + " is not a backup in " + dir_.Join("backups") +
           ": not a regular file"},
      // The text cleans to the backup; the kernel, taking the link before "..", reaches the
      // planted file of that name.
      {"record names a backup through a link and ..",
       [&] {
         WriteFile(backup, kOld, 0700);
         std::filesystem::create_directories(dir_.Join("planted/a/b"));
         std::filesystem::create_directories(dir_.Join("planted/backups"));
         WriteFile(dir_.Join("planted/backups/kolvo-node-20250102T030405Z-v2"), kOld, 0700);
         std::filesystem::create_directories(dir_.Join("pub"));
         std::filesystem::create_symlink(dir_.Join("planted/a/b"), dir_.Join("pub/lnk"));
         write_record(ResolvedBinaryPath(binary_),
                      dir_.Join("pub") + "/lnk/../../backups/kolvo-node-20250102T030405Z-v2");
       },
       "install record " + record + ": " + dir_.Join("pub") +
           "/lnk/../../backups/kolvo-node-20250102T030405Z-v2 is not a backup in " +
           dir_.Join("backups")},
      {"record of another binary",
       [&] {
         WriteFile(backup, kOld, 0700);
         write_record(other_binary, backup);
       },
       "install record " + record + " belongs to " + other_binary + ", not to " +
           ResolvedBinaryPath(binary_) + ": the updater of " + other_binary + " finishes it"},
      {"held releases link to a device",
       [&] {
         OfferUpdate();
         std::filesystem::create_symlink("/dev/zero", held);
       },
       "held releases: " + held + " is a symbolic link"},
      {"held releases are a FIFO",
       [&] {
         OfferUpdate();
         ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
       },
       "held releases: " + held + " is not a regular file"},
  };
  cfg_.runtime.failed_release_hold = "1h";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cfg_.paths.work_dir);
    std::filesystem::remove_all(cfg_.paths.state_dir);
    std::filesystem::remove_all(dir_.Join("backups"));
    std::filesystem::create_directories(cfg_.paths.work_dir);
    (void)OpenState();
    std::filesystem::create_directories(dir_.Join("backups"));
    WriteFile(binary_, kNew, 0755);
    panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
    c.arrange();
    const size_t downloads = releases_.Requests().size();
    Status result = Run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(ReadFile(binary_), kNew);
    EXPECT_EQ(Restarts(), 0);
    EXPECT_EQ(releases_.Requests().size(), downloads);
  }
}

TEST_F(RunnerTest, RejectedReportsDoNotChangeTheCycle) {
  OfferUpdate();
  panel_.SetStatusReply(R"({"ret":0,"msg":"no"})", 500);
  Status result = Run();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(ReadFile(binary_), kNew);
  EXPECT_EQ(panel_.StatusBodies().size(), 5u);  // every stage still tried
  const std::string log = log_.Take();
  EXPECT_NE(log.find(" level=INFO msg=\"kolvo-node update installed\" version=v2 sha256=" +
                     Sha256Hex(kNew) + "\n"),
            std::string::npos)
      << log;
}

// A release that failed here on its own is put on hold, also when its rollback failed; one left
// in place by choice, one whose cycle was stopped and one whose cycle was killed are not.
TEST_F(RunnerTest, ReleasesThatFailedOnTheirOwnAreHeld) {
  cfg_.runtime.failed_release_hold = "1h";
  // The health URL answers 503 and stops the cycle, as a SIGTERM during the health wait would.
  Context::CancelFunc stop_cycle = [] {};
  std::mutex stop_mu;
  kolvo::testing::TestHttpServer health;
  health.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(stop_mu);
    stop_cycle();
    res.status = 503;
  });
  health.Start();
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before a cycle that ends in the rollback
    bool held;
  };
  const std::string backup = dir_.Join("backups/kolvo-node-20250102T030405Z-v2");
  const Case cases[] = {
      {"restart fails",
       [&] {
         OfferUpdate();
         WriteFile(dir_.Join("fail-restart-once"), "");
       },
       true},
      // This host failed before the release ever ran: nothing to hold it for.
      {"install fails",
       [&] {
         OfferUpdate();
         std::filesystem::create_directory(binary_ + ".new");
       },
       false},
      {"restart program missing",
       [&] {
         OfferUpdate();
         cfg_.service.restart_command = {dir_.Join("no-such-restart")};
       },
       false},
      {"rollback fails",
       [&] {
         OfferUpdate();
         WriteFile(dir_.Join("restart.sh"),
                   "#!/bin/sh\nrm -f '" + dir_.Join("backups") + "'/*\nexit 3\n", 0755);
       },
       true},
      {"interrupted install rolled back",
       [&] {
         std::filesystem::create_directories(dir_.Join("backups"));
         WriteFile(backup, kOld, 0700);
         WriteFile(binary_, kNew, 0755);
         ASSERT_TRUE(WriteInstallRecord(
             OpenState(), InstallRecord{"installing", ResolvedBinaryPath(binary_), "v2",
                                        Sha256Hex(kNew), backup}));
       },
       false},
      {"stopped during the health wait",
       [&] {
         OfferUpdate();
         cfg_.service.health_url = health.URL("/health");
       },
       false},
      {"rollback switched off",
       [&] {
         cfg_.service.rollback_on_failure = false;
         OfferUpdate(R"(,"rollback_on_failure":false)");
         WriteFile(dir_.Join("fail-restart-once"), "");
       },
       false},
  };
  const std::string restart_script = ReadFile(dir_.Join("restart.sh"));
  const std::vector<std::string> restart_command = cfg_.service.restart_command;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.service.restart_command = restart_command;
    std::filesystem::remove_all(cfg_.paths.work_dir);
    std::filesystem::remove_all(cfg_.paths.state_dir);
    std::filesystem::remove_all(dir_.Join("backups"));
    std::filesystem::remove_all(binary_ + ".new");
    WriteFile(binary_, kOld, 0755);
    panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
    WriteFile(dir_.Join("restart.sh"), restart_script, 0755);
    cfg_.service.rollback_on_failure = true;
    cfg_.service.health_url.clear();
    c.arrange();
    {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      {
        std::lock_guard lock(stop_mu);
        stop_cycle = cancel;
      }
      Runner runner(log_.logger(), cfg_);
      (void)runner.RunOnce(ctx);
      std::lock_guard lock(stop_mu);
      stop_cycle = [] {};
    }
    cfg_.service.health_url.clear();

    auto held = ReadHeldReleases(OpenState());
    ASSERT_TRUE(held) << held.error().message();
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
    EXPECT_TRUE(again.error().message().starts_with("release v2 (sha256 " + Sha256Hex(kNew) +
                                                    ") failed here at "))
        << again.error().message();
    EXPECT_EQ(releases_.Requests().size(), downloads);
    EXPECT_EQ(Restarts(), restarts);
    EXPECT_EQ(ReadFile(binary_), kOld);
  }
}

TEST_F(RunnerTest, MetricsFileThatCannotBeWrittenChangesNothing) {
  cfg_.runtime.metrics_file = dir_.Join("absent/kolvo_node_updater.prom");
  Runner runner(log_.logger(), cfg_);
  EXPECT_TRUE(runner.RunOnce(Context::Background()));
  EXPECT_EQ(runner.figures().cycles[1], 1);  // no_update
  const std::string log = log_.Take();
  EXPECT_NE(
      log.find(" level=WARN msg=\"metrics file not written\" error=\"open " +
               dir_.Join("absent/.kolvo_node_updater.prom." + std::to_string(getpid()) + ".tmp") +
               ": no such file or directory\"\n"),
      std::string::npos)
      << log;
}

// The counters of the metrics file only grow, whichever process writes it: a `once` between
// cycles of `run`, a `run` that starts again. A cycle refused by the lock writes nothing, and
// finishing an interrupted install counts as the rollback it is.
TEST_F(RunnerTest, MetricsCountersNeverGoBack) {
  cfg_.runtime.metrics_file = dir_.Join("kolvo_node_updater.prom");
  auto count = [&](const char* result) {
    const std::string text = ReadFile(cfg_.runtime.metrics_file);
    const std::string key =
        "kolvo_node_updater_cycles_total{result=\"" + std::string(result) + "\"} ";
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
  };
  Runner service(log_.logger(), cfg_);
  ASSERT_TRUE(service.RunOnce(Context::Background()));
  EXPECT_EQ(count("no_update"), 1);
  ASSERT_TRUE(Run());  // a `once` beside it
  EXPECT_EQ(count("no_update"), 2);
  ASSERT_TRUE(service.RunOnce(Context::Background()));
  EXPECT_EQ(count("no_update"), 3);
  Runner restarted(log_.logger(), cfg_);
  restarted.WriteMetrics();
  EXPECT_EQ(count("no_update"), 3);

  {
    auto held = LockCycle(binary_);
    ASSERT_TRUE(held) << held.error().message();
    const std::string before = ReadFile(cfg_.runtime.metrics_file);
    EXPECT_FALSE(Run());
    EXPECT_EQ(ReadFile(cfg_.runtime.metrics_file), before);
  }

  const std::string backup = dir_.Join("backups/kolvo-node-20250102T030405Z-v2");
  std::filesystem::create_directories(dir_.Join("backups"));
  WriteFile(backup, kOld, 0700);
  WriteFile(binary_, kNew, 0755);
  ASSERT_TRUE(WriteInstallRecord(
      OpenState(),
      InstallRecord{"installing", ResolvedBinaryPath(binary_), "v2", Sha256Hex(kNew), backup}));
  ASSERT_TRUE(restarted.RunOnce(Context::Background()));
  EXPECT_EQ(count("rolled_back"), 1);
  EXPECT_EQ(count("no_update"), 4);
  EXPECT_EQ(count("failed"), 0);
}

// Two configurations for two binaries may share a work directory, and so a state directory: their
// cycles take turns at it, and neither acts on the other's files.
TEST_F(RunnerTest, CyclesOfTwoBinariesTakeTurnsAtOneStateDirectory) {
  ASSERT_TRUE(StateDir::Open(cfg_.paths.state_dir));
  auto held = LockStateDirectory(cfg_.paths.state_dir);
  ASSERT_TRUE(held) << held.error().message();
  Status busy = Run();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "another update cycle is using the state directory " +
                                        std::filesystem::canonical(cfg_.paths.state_dir).string() +
                                        " (pid " + std::to_string(getpid()) + ")");
  EXPECT_TRUE(panel_.Requests().empty());
}

}  // namespace
}  // namespace kolvo::updater
