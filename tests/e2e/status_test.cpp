// `status` through the built binary: after each kind of cycle it tells what is installed, what
// happened last and why, whether a cycle runs, what is held and what can be gone back to.

#include <rapidjson/document.h>

#include "node_host_fixture.h"
#include "support/background_program.h"

namespace kolvo::testing {
namespace {

class StatusTest : public NodeHostTest {
 protected:
  ProgramResult Status(const std::vector<std::string>& extra = {"--json"}) {
    std::vector<std::string> argv{UpdaterBinary(), "status", "-c", config_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The node secret's variable is not needed to look at this host's files.
    ProgramOptions options;
    return RunProgram(argv, options);
  }

  rapidjson::Document StatusJSON() {
    ProgramResult run = Status();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    rapidjson::Document doc;
    doc.Parse(run.out.c_str());
    EXPECT_FALSE(doc.HasParseError()) << run.out;
    EXPECT_TRUE(doc.IsObject()) << run.out;
    return doc;
  }

  static std::string Text(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject() || !object.HasMember(key) || !object[key].IsString()) return "<none>";
    return object[key].GetString();
  }
};

// The reason and the fields that go with it, after each kind of cycle.
TEST_F(StatusTest, EachKindOfCycleLeavesItsReason) {
  WriteConfig("runtime:\n  failed_release_hold: 6h\n");
  const std::string v1 = Release("v1"), v2 = Release("v2"), bad = Release("v3", 503);
  InstallAndStart(v1, "v1");

  // A healthy update: installed, the binary is that release, v1 kept as a backup.
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));
  ASSERT_EQ(RunOnce().exit_code, 0);
  {
    rapidjson::Document doc = StatusJSON();
    EXPECT_EQ(Text(doc["last_cycle"], "result"), "healthy");
    EXPECT_EQ(Text(doc["last_cycle"], "reason"), "installed");
    EXPECT_EQ(Text(doc["installed"], "version"), "v2");
    EXPECT_EQ(Text(doc["installed"], "sha256"), Sha256Hex(v2));
    EXPECT_EQ(Text(doc["binary"], "sha256"), Sha256Hex(v2));
    EXPECT_TRUE(doc["binary"]["matches_installed"].IsTrue());
    EXPECT_EQ(Text(doc["binary"], "mode"), "0755");
    EXPECT_EQ(Text(doc["last_health_wait"], "last_answer"), "HTTP 200");
    ASSERT_EQ(doc["backups"].Size(), 1u);
    EXPECT_EQ(Text(doc["backups"][0], "version"), "v2");  // the version installed over it
    EXPECT_TRUE(doc["running_pid"].IsNull());
    EXPECT_TRUE(doc["install_record"].IsNull());
    EXPECT_TRUE(doc["held"].Empty());
  }

  // A release that never gets healthy: rolled back, then held.
  SetCheckUpdate("v3", releases_.Add("/v3", bad), Sha256Hex(bad));
  ASSERT_EQ(RunOnce().exit_code, 1);
  {
    rapidjson::Document doc = StatusJSON();
    EXPECT_EQ(Text(doc["last_cycle"], "result"), "rolled_back");
    EXPECT_EQ(Text(doc["last_cycle"], "reason"), "rolled_back");
    EXPECT_NE(Text(doc["last_cycle"], "error").find("health"), std::string::npos);
    // What the health wait saw: a node that answers 503, not one that is down.
    EXPECT_EQ(Text(doc["last_health_wait"], "last_answer"), "HTTP 503");
    EXPECT_GE(doc["last_health_wait"]["probes"].GetInt64(), 2);
    EXPECT_EQ(Text(doc["installed"], "version"), "v2");
    EXPECT_TRUE(doc["binary"]["matches_installed"].IsTrue());
    ASSERT_EQ(doc["held"].Size(), 1u);
    EXPECT_EQ(Text(doc["held"][0], "version"), "v3");
    EXPECT_EQ(Text(doc["held"][0], "why"), "failed");
  }
  ASSERT_EQ(RunOnce().exit_code, 1);
  EXPECT_EQ(Text(StatusJSON()["last_cycle"], "reason"), "held");

  // A panel that fails the check.
  panel_.SetCheckReply("oops", 500);
  ASSERT_EQ(RunOnce().exit_code, 1);
  {
    rapidjson::Document doc = StatusJSON();
    EXPECT_EQ(Text(doc["last_cycle"], "reason"), "check_failed");
    EXPECT_NE(Text(doc["last_cycle"], "error").find("500"), std::string::npos);
  }

  // A binary replaced by hand since: status says so.
  WriteFile(binary_, v1, 0755);
  EXPECT_TRUE(StatusJSON()["binary"]["matches_installed"].IsFalse());
  const ProgramResult text = Status({});
  EXPECT_NE(text.out.find("the binary changed since"), std::string::npos) << text.out;
}

// A cycle killed between its install and its verdict is finished by the next one, whose reason
// says so.
TEST_F(StatusTest, RecoveredInterruptedInstallIsTheReason) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));
  ASSERT_EQ(RunOnce().exit_code, 0);
  // As a killed cycle leaves it: the release in place, the record naming v1's backup.
  const std::vector<std::string> backups = FilesIn(dir_.Join("backups"));
  ASSERT_EQ(backups.size(), 1u);
  WriteFile(dir_.Join("releases.state/install-record.json"),
            "{\"phase\":\"installing\",\"binary\":\"" + binary_ +
                "\",\"target_version\":\"v2\",\"sha256\":\"" + Sha256Hex(v2) +
                "\",\"backup_path\":\"" + dir_.Join("backups/" + backups[0]) + "\"}\n",
            0600);
  EXPECT_EQ(Text(StatusJSON()["install_record"], "target_version"), "v2");

  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  ASSERT_EQ(RunOnce().exit_code, 0);
  rapidjson::Document doc = StatusJSON();
  EXPECT_EQ(Text(doc["last_cycle"], "reason"), "interrupted_install_recovered");
  EXPECT_TRUE(doc["install_record"].IsNull());
  EXPECT_EQ(ReadFile(binary_), v1);
}

// While `run` is in its health wait, status shows the running cycle without disturbing it (the
// wait ends with its own verdict), and a `once` meanwhile is recorded as busy; a damaged state
// file is reported and written anew.
TEST_F(StatusTest, RunningCycleBusyCycleAndDamagedState) {
  // Long enough for the looks below, however slow an instrumented build runs.
  health_timeout_ = "8s";
  WriteConfig();
  const std::string v1 = Release("v1"), v2 = Release("v2", 503);
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));
  BackgroundProgram run({UpdaterBinary(), "run", "-c", config_}, dir_.path());
  // v2 answering 503: the restart is done and the health wait is under way.
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return NodeAnswer() == "503 v2"; }));

  {
    rapidjson::Document doc = StatusJSON();
    ASSERT_TRUE(doc["running_pid"].IsInt64());
    EXPECT_EQ(doc["running_pid"].GetInt64(), run.pid());
    EXPECT_EQ(Text(doc["install_record"], "target_version"), "v2");
  }
  // Another user cannot see root's lock directory: status says so rather than "no cycle".
  if (::geteuid() == 0) {
    // Under /tmp itself: the suite's own temporary directory may be closed to nobody.
    TempDir open_dir("/tmp");
    ASSERT_EQ(::chmod(open_dir.path().c_str(), 0755), 0);
    const std::string program = open_dir.Join("updater");
    fs::copy_file(UpdaterBinary(), program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    WriteFile(open_dir.Join("readable.yaml"), ReadFile(config_), 0644);
    ProgramResult other =
        RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                    program, "status", "-c", open_dir.Join("readable.yaml")});
    EXPECT_NE(other.out.find("running now     unknown: root's locks (/run/kolvo-node-updater) "
                             "are closed to uid 65534\n"),
              std::string::npos)
        << other.out << other.err;
  }
  ProgramResult busy = RunOnce();
  EXPECT_EQ(busy.exit_code, 1);
  {
    rapidjson::Document doc = StatusJSON();
    EXPECT_EQ(Text(doc["last_cycle"], "reason"), "busy");
    EXPECT_NE(Text(doc["last_cycle"], "error").find("another update cycle"), std::string::npos);
  }

  ASSERT_TRUE(BackgroundProgram::WaitUntil(
      [&] { return Text(StatusJSON()["last_cycle"], "reason") == "rolled_back"; }));
  EXPECT_TRUE(WaitForNode("v1"));
  // The cycle writes its state just before it lets go of its lock: a moment later it is over.
  EXPECT_TRUE(BackgroundProgram::WaitUntil([&] { return StatusJSON()["running_pid"].IsNull(); }));
  {
    rapidjson::Document doc = StatusJSON();
    EXPECT_TRUE(doc["running_pid"].IsNull());
    EXPECT_TRUE(doc["next_cycle"].IsString());  // run's next cycle
  }
  run.Signal(SIGTERM);
  ASSERT_TRUE(run.Wait().has_value());

  WriteFile(dir_.Join("releases.state/state.json"), "{not json", 0644);
  rapidjson::Document damaged = StatusJSON();
  EXPECT_NE(Text(damaged, "state_error").find("damaged"), std::string::npos);
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  ASSERT_EQ(RunOnce().exit_code, 0);
  rapidjson::Document rewritten = StatusJSON();
  EXPECT_EQ(Text(rewritten, "state_error"), "");
  EXPECT_EQ(Text(rewritten["last_cycle"], "reason"), "no_update");
}

// Windows without a zone of their own run on the host's clock as the system tells it, TZ first;
// a zone that cannot be told shows in status, and no cycle runs on a guessed one.
TEST_F(StatusTest, WindowsRunOnTheHostsZoneOrNotAtAll) {
  WriteConfig("runtime:\n  update_window: ['Sat,Sun 03:00-04:00']\n");
  InstallAndStart(Release("v1"), "v1");
  ProgramOptions berlin;
  berlin.env = {{"TZ", ":Europe/Berlin"}};
  const ProgramResult shown =
      RunProgram({UpdaterBinary(), "status", "-c", config_, "--json"}, berlin);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  rapidjson::Document doc;
  doc.Parse(shown.out.c_str());
  ASSERT_TRUE(doc.IsObject()) << shown.out;
  EXPECT_EQ(Text(doc["update_window"], "zone"), "Europe/Berlin");
  EXPECT_EQ(Text(doc["update_window"], "error"), "");

  ProgramOptions unknown;
  unknown.env = {{"TZ", "Mars/Olympus"}};
  const std::string error =
      "runtime.update_window_tz is not set, and TZ=\"Mars/Olympus\" is not a zone of the tz "
      "database: set it to the windows' zone (such as Europe/Berlin)";
  const ProgramResult status = RunProgram({UpdaterBinary(), "status", "-c", config_}, unknown);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("update window   unknown: runtime.update_window_tz is not set,"),
            std::string::npos)
      << status.out;
  for (const char* command : {"once", "run"}) {
    const ProgramResult refused = RunProgram({UpdaterBinary(), command, "-c", config_}, unknown);
    EXPECT_EQ(refused.exit_code, 1) << command;
    EXPECT_NE(refused.err.find(error), std::string::npos) << refused.err;
  }
  EXPECT_TRUE(panel_.Requests().empty());
}

// Without a configuration there is nothing to show: exit 1.
TEST_F(StatusTest, UnreadableConfigurationFails) {
  ProgramResult run = RunProgram({UpdaterBinary(), "status", "-c", dir_.Join("missing.yaml")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("missing.yaml"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kolvo::testing
