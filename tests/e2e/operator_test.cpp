// The operator's commands through the built binary: `rollback` puts a backup back and holds the
// release it leaves, `unhold` lets it be installed again.

#include <signal.h>

#include "node_host_fixture.h"
#include "support/background_program.h"

namespace kolvo::testing {
namespace {

class OperatorTest : public NodeHostTest {
 protected:
  void SetUp() override {
    NodeHostTest::SetUp();
    v1_ = Release("v1");
    v2_ = Release("v2");
    InstallAndStart(v1_, "v1");
    SetCheckUpdate("v2", releases_.Add("/v2", v2_), Sha256Hex(v2_));
    ASSERT_EQ(RunOnce().exit_code, 0);
    ASSERT_TRUE(WaitForNode("v2"));
    backups_ = FilesIn(dir_.Join("backups"));
    ASSERT_EQ(backups_.size(), 1u);
  }

  ProgramResult Updater(std::vector<std::string> args) {
    args.insert(args.begin(), UpdaterBinary());
    return RunProgram(args);
  }

  std::string v1_, v2_;
  std::vector<std::string> backups_;
};

// A healthy v2 with a v1 backup: `rollback` puts v1 back, restarts once, tells the panel, and the
// next cycle offered v2 leaves it alone until `unhold v2`.
TEST_F(OperatorTest, RollbackHoldsTheReleaseItLeavesUntilUnhold) {
  const size_t reports = panel_.StatusBodies().size();
  const int restarts = RestartCount();
  ProgramResult rolled = Updater({"rollback", "-c", config_});
  EXPECT_EQ(rolled.exit_code, 0) << rolled.err;
  EXPECT_NE(rolled.out.find("v2 (sha256 " + Sha256Hex(v2_) + ") is held until"), std::string::npos)
      << rolled.out;
  EXPECT_EQ(ReadFile(binary_), v1_);
  EXPECT_TRUE(WaitForNode("v1"));
  EXPECT_EQ(RestartCount(), restarts + 1);
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_EQ(bodies.size(), reports + 1);
  EXPECT_EQ(bodies.back(), Body({{"status", "rolled_back"},
                                 {"version", current_version_},
                                 {"target_version", "v2"},
                                 {"error", "rolled back by the operator"}}));

  // Offered again: held, nothing downloaded.
  const size_t fetched = releases_.Requests().size();
  ProgramResult held = RunOnce();
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_NE(held.err.find("rolled back by the operator"), std::string::npos) << held.err;
  EXPECT_EQ(releases_.Requests().size(), fetched);
  EXPECT_EQ(ReadFile(binary_), v1_);

  ProgramResult unheld = Updater({"unhold", "-c", config_, "v2"});
  EXPECT_EQ(unheld.exit_code, 0) << unheld.err;
  EXPECT_TRUE(unheld.out.starts_with("released v2 (sha256 " + Sha256Hex(v2_) +
                                     ", rolled back by the operator at "))
      << unheld.out;
  EXPECT_EQ(Updater({"unhold", "-c", config_, "v2"}).err, "kolvo-node-updater: no hold for v2\n");

  EXPECT_EQ(RunOnce().exit_code, 0);
  EXPECT_EQ(ReadFile(binary_), v2_);
  EXPECT_TRUE(WaitForNode("v2"));
}

// What `rollback` refuses, each before anything changes.
TEST_F(OperatorTest, RollbackRefusesWhatIsNotABackupOrNothingToGoBackTo) {
  WriteFile(dir_.Join("elsewhere"), v1_, 0755);
  // A path whose text cleans to the real backup, while the kernel, taking the link before "..",
  // reaches a file planted under the backup's name; relative to the current directory as well.
  const std::string planted = "#!/bin/sh\n# planted\nexit 0\n";
  fs::create_directories(dir_.Join("planted/a/b"));
  fs::create_directories(dir_.Join("planted/backups"));
  WriteFile(dir_.Join("planted/backups/" + backups_[0]), planted, 0755);
  fs::create_directories(dir_.Join("pub"));
  fs::create_symlink(dir_.Join("planted/a/b"), dir_.Join("pub/lnk"));
  const std::string through_link = dir_.Join("pub") + "/lnk/../../backups/" + backups_[0];
  ASSERT_EQ(ReadFile(through_link), planted);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"--to", dir_.Join("elsewhere")}, dir_.Join("elsewhere") + " is not a backup in "},
      {{"--to", "kolvo-node-20200101T000000Z-v9"}, "no such file or directory"},
      {{"--to", "rollback"}, "is not a backup in"},
      {{"--to", through_link}, through_link + " is not a backup in " + dir_.Join("backups") + "\n"},
      {{"--to", "pub/lnk/../../backups/" + backups_[0]},
       dir_.path() + "/pub/lnk/../../backups/" + backups_[0] + " is not a backup in "},
      {{"--to", ""},
       "kolvo-node-updater: -to is empty: name a backup, or leave it out for the "
       "newest\n"},
      {{"-to="}, "-to is empty"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args{UpdaterBinary(), "rollback", "-c", config_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramOptions options;
    options.cwd = dir_.path();
    ProgramResult run = RunProgram(args, options);
    EXPECT_EQ(run.exit_code, 1) << c.args.back();
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFile(binary_), v2_);
  EXPECT_EQ(RestartCount(), 2);

  // The backup named by its bare name goes back; then it is what is installed, and going back
  // to it again is refused.
  EXPECT_EQ(Updater({"rollback", "-c", config_, "--to", backups_[0]}).exit_code, 0);
  EXPECT_EQ(ReadFile(binary_), v1_);
  ProgramResult again = Updater({"rollback", "-c", config_});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("each holds what is installed already"), std::string::npos) << again.err;
  ProgramResult same = Updater({"rollback", "-c", config_, "--to", backups_[0]});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_NE(same.err.find("holds what is installed already"), std::string::npos) << same.err;
  EXPECT_EQ(Updater({"unhold", "-c", config_, "--all"}).exit_code, 0);
  EXPECT_EQ(Updater({"unhold", "-c", config_, "--all"}).err,
            "kolvo-node-updater: no release is held\n");
}

// SIGKILL while `rollback` restarts the service: the install record makes the next cycle finish
// it, and the release stays held.
TEST_F(OperatorTest, KilledRollbackIsFinishedByTheNextCycle) {
  WriteFile(dir_.Join("hold-restart"), "");
  {
    BackgroundProgram rollback({UpdaterBinary(), "rollback", "-c", config_}, dir_.path());
    ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return Exists(dir_.Join("restart-held")); }));
    // Busy meanwhile: one cycle at a time, the operator's included.
    ProgramResult busy = RunOnce();
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_NE(busy.err.find("another update cycle is running"), std::string::npos) << busy.err;
    rollback.Signal(SIGKILL);
    ASSERT_TRUE(rollback.Wait().has_value());
  }
  ASSERT_TRUE(Exists(dir_.Join("releases.state/install-record.json")));
  fs::remove(dir_.Join("hold-restart"));

  ProgramResult next = RunOnce();
  EXPECT_EQ(next.exit_code, 1) << next.err;  // v2 is offered, and held
  EXPECT_EQ(ReadFile(binary_), v1_);
  EXPECT_TRUE(WaitForNode("v1"));
  EXPECT_FALSE(Exists(dir_.Join("releases.state/install-record.json")));
  ProgramResult status = Updater({"status", "-c", config_, "--json"});
  EXPECT_NE(status.out.find("\"why\":\"operator\""), std::string::npos) << status.out;
}

// A second rollback holds the release it really leaves: the one the first rollback restored, by
// its digest and the version it was installed as (a "+" and all), never a version read off a
// backup's name. The panel then offering that release installs nothing.
TEST_F(OperatorTest, SecondRollbackHoldsTheReleaseItLeaves) {
  std::vector<std::string> releases = {v2_};
  for (const std::string version : {"1.0+b3", "1.0+b4"}) {
    releases.push_back(Release(version));
    SetCheckUpdate(version, releases_.Add("/" + version, releases.back()),
                   Sha256Hex(releases.back()));
    ASSERT_EQ(RunOnce().exit_code, 0);
    ASSERT_TRUE(WaitForNode(version));
  }
  const std::string b3 = releases[1], b4 = releases[2];
  // The backup of 1.0+b3 is named after the release that replaced it, in file-name form.
  auto backup_named = [&](const std::string& suffix) {
    for (const std::string& name : FilesIn(dir_.Join("backups"))) {
      if (name.ends_with(suffix)) return name;
    }
    return std::string("none ending in ") + suffix;
  };
  ProgramResult first = Updater({"rollback", "-c", config_, "--to", backup_named("-1.0_b4")});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("1.0+b4 (sha256 " + Sha256Hex(b4) + ") is held"), std::string::npos)
      << first.out;
  // The backup's name says what replaced it; the rollback and status say what it holds.
  EXPECT_NE(first.out.find(backup_named("-1.0_b4") + " (1.0+b3); "), std::string::npos)
      << first.out;
  const ProgramResult status = Updater({"status", "-c", config_});
  EXPECT_NE(status.out.find("bytes, holds v2, replaced by 1.0_b3\n"), std::string::npos)
      << status.out;
  ASSERT_TRUE(WaitForNode("1.0+b3"));

  ProgramResult second = Updater({"rollback", "-c", config_, "--to", backup_named("-v2")});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("; 1.0+b3 (sha256 " + Sha256Hex(b3) +
                            ") is held until `kolvo-node-updater unhold 1.0+b3`"),
            std::string::npos)
      << second.out;
  ASSERT_TRUE(WaitForNode("v1"));

  SetCheckUpdate("1.0+b3", releases_.Add("/again", b3), Sha256Hex(b3));
  ProgramResult offered = RunOnce();
  EXPECT_EQ(offered.exit_code, 1);
  EXPECT_NE(offered.err.find("was rolled back by the operator"), std::string::npos) << offered.err;
  EXPECT_EQ(ReadFile(binary_), v1_);
  ProgramResult unheld = Updater({"unhold", "-c", config_, "1.0+b3"});
  EXPECT_EQ(unheld.exit_code, 0) << unheld.err;
  EXPECT_EQ(RunOnce().exit_code, 0);
  EXPECT_TRUE(WaitForNode("1.0+b3"));
}

// A release whose version this updater never learnt (put in place by hand) is held by its
// digest alone, whatever version it is offered as, and `unhold` takes the digest.
TEST_F(OperatorTest, ReleaseOfUnknownVersionIsHeldByItsDigest) {
  const std::string by_hand = Release("by-hand");
  InstallAndStart(by_hand, "by-hand");
  ProgramResult rolled = Updater({"rollback", "-c", config_});
  ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
  const std::string digest = Sha256Hex(by_hand);
  EXPECT_NE(rolled.out.find("the release left (sha256 " + digest +
                            ", its version unknown here) is held by its digest until "
                            "`kolvo-node-updater unhold " +
                            digest + "`"),
            std::string::npos)
      << rolled.out;
  SetCheckUpdate("v9", releases_.Add("/v9", by_hand), digest);
  ProgramResult offered = RunOnce();
  EXPECT_EQ(offered.exit_code, 1);
  EXPECT_NE(offered.err.find("held until `unhold " + digest + "`"), std::string::npos)
      << offered.err;
  EXPECT_EQ(Updater({"unhold", "-c", config_, digest}).exit_code, 0);
  EXPECT_EQ(RunOnce().exit_code, 0);
  EXPECT_TRUE(WaitForNode("by-hand"));
}

// From a shell that has not loaded the unit's environment file the node secret is empty: the
// rollback is local work and goes ahead, and says that the panel was not told.
TEST_F(OperatorTest, RollbackWithoutTheNodeSecretGoesAheadUntold) {
  std::string text = ReadFile(config_);
  text.replace(text.find(kSecret), std::string(kSecret).size(), "${KOLVO_TEST_UNSET_SECRET}");
  WriteFile(config_, text, 0600);
  const size_t requests = panel_.Requests().size();
  ProgramResult rolled = Updater({"rollback", "-c", config_});
  EXPECT_EQ(rolled.exit_code, 0) << rolled.err;
  EXPECT_NE(rolled.out.find("v2 (sha256 " + Sha256Hex(v2_) + ") is held until"), std::string::npos)
      << rolled.out;
  EXPECT_NE(rolled.out.find("the panel was not told: node.node_secret is not set"),
            std::string::npos)
      << rolled.out;
  EXPECT_EQ(panel_.Requests().size(), requests);
  EXPECT_TRUE(WaitForNode("v1"));
  // Anything else wrong with the file still stops it.
  text.replace(text.find("node_id: 7"), 10, "node_id: 0");
  WriteFile(config_, text, 0600);
  ProgramResult refused = Updater({"rollback", "-c", config_});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "kolvo-node-updater: node.node_id must be > 0\n");
}

}  // namespace
}  // namespace kolvo::testing
