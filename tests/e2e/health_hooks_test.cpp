// The health command, the passes in a row and the install hooks through the built binary, on a
// host with a real node service: what the panel hears and what `status` shows afterwards.

#include <rapidjson/document.h>

#include "node_host_fixture.h"

namespace kolvo::testing {
namespace {

class HealthHooksTest : public NodeHostTest {
 protected:
  rapidjson::Document StatusJSON() {
    ProgramResult run = RunProgram({UpdaterBinary(), "status", "-c", config_, "--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    rapidjson::Document doc;
    doc.Parse(run.out.c_str());
    EXPECT_TRUE(doc.IsObject()) << run.out;
    return doc;
  }
  static std::string Text(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject() || !object.HasMember(key) || !object[key].IsString()) return "<none>";
    return object[key].GetString();
  }
  // After a cycle that rolled v2 back: the panel's last report, and the last cycle in `status`.
  void ExpectRolledBack(const std::string& error, const std::string& reason) {
    EXPECT_EQ(panel_.StatusBodies().back(), Body({{"status", "rolled_back"},
                                                  {"version", current_version_},
                                                  {"target_version", "v2"},
                                                  {"error", error}}));
    rapidjson::Document doc = StatusJSON();
    EXPECT_EQ(Text(doc["last_cycle"], "result"), "rolled_back");
    EXPECT_EQ(Text(doc["last_cycle"], "reason"), reason);
    EXPECT_EQ(Text(doc["last_cycle"], "error"), error);
  }
  size_t LinesOf(const std::string& path) {
    const std::string text = Exists(path) ? ReadFile(path) : "";
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// The URL and a command both probed, three passes in a row wanted: the command answers pass,
// fail, pass, pass, pass, and the verdict comes with its fifth run.
TEST_F(HealthHooksTest, CommandAndPassesInARowMakeTheVerdict) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  const std::string runs = dir_.Join("probe-runs.log");
  WriteFile(dir_.Join("probe.sh"),
            "#!/bin/sh\necho run >>" + runs + "\nn=$(wc -l <" + runs +
                ")\nset -- 0 1 0 0 0\nwhile [ $n -gt 1 ] && [ $# -gt 1 ]; do shift; n=$((n-1)); "
                "done\necho \"answer $1\" >&2\nexit $1\n",
            0755);
  WriteConfig("  health_command: [\"" + dir_.Join("probe.sh") + "\"]\n  health_successes: 3\n");
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));

  ProgramResult run = RunOnce();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(WaitForNode("v2"));
  EXPECT_EQ(LinesOf(runs), 5u);
  rapidjson::Document doc = StatusJSON();
  EXPECT_EQ(Text(doc["last_cycle"], "reason"), "installed");
  EXPECT_EQ(Text(doc["last_health_wait"], "last_answer"),
            "HTTP 200; health_command: exit status 0 (3 of 3 in a row)");
}

// A health command this host cannot start (here: not there at all) is no verdict on the
// release: the wait ends at its first probe, the release is rolled back, as no verdict could be
// made, but not held, and the panel and `status` say that the host could not start the command.
// Once the command is there, the same release is installed.
TEST_F(HealthHooksTest, HealthCommandThatCannotStartRollsBackWithoutAHold) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  const std::string probe = dir_.Join("probe.sh");
  // A wait that ran its course would outlast the test.
  health_timeout_ = "1h";
  WriteConfig("  health_command: [\"" + probe + "\"]\nruntime:\n  failed_release_hold: 6h\n");
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));

  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(ReadFile(binary_), v1);
  EXPECT_TRUE(WaitForNode("v1"));
  const std::string error = "service.health_command could not be started on this host: fork/exec " +
                            probe + ": no such file or directory";
  ExpectRolledBack(error, "health_command_not_started");
  {
    rapidjson::Document doc = StatusJSON();
    EXPECT_EQ(Text(doc["last_health_wait"], "last_answer"),
              "HTTP 200; health_command: fork/exec " + probe + ": no such file or directory");
    ASSERT_TRUE(doc["held"].IsArray());
    EXPECT_EQ(doc["held"].Size(), 0u);
  }

  WriteFile(probe, "#!/bin/sh\nexit 0\n", 0755);
  ProgramResult again = RunOnce();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(WaitForNode("v2"));
  EXPECT_EQ(Text(StatusJSON()["last_cycle"], "reason"), "installed");
}

// A health command that keeps failing: the rollback's error keeps its text and adds what the
// last probe got, so that the operator reads why without the state file.
TEST_F(HealthHooksTest, FailingHealthCommandNamesTheLastProbeInTheError) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  health_timeout_ = "1s";
  WriteFile(dir_.Join("probe.sh"), "#!/bin/sh\necho 'replication lag 40s' >&2\nexit 1\n", 0755);
  WriteConfig("  health_command: [\"" + dir_.Join("probe.sh") + "\"]\n");
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));

  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_TRUE(WaitForNode("v1"));
  const std::string error =
      "health check timeout: context deadline exceeded; last probe: HTTP 200; health_command: "
      "exit status 1: replication lag 40s";
  ExpectRolledBack(error, "rolled_back");
}

// pre_install says "not now", then lets the same release through; post_install hears the
// verdict. The panel hears no_update with the hook's reason, and nothing is installed meanwhile.
TEST_F(HealthHooksTest, PreInstallDefersThenLetsThrough) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  const std::string decision = dir_.Join("decision");
  const std::string heard = dir_.Join("post-install.log");
  WriteFile(
      dir_.Join("pre.sh"),
      "#!/bin/sh\necho \"draining: $KOLVO_TARGET_VERSION\" >&2\nexit $(cat " + decision + ")\n",
      0755);
  WriteFile(dir_.Join("post.sh"), "#!/bin/sh\necho \"$KOLVO_RESULT\" >>" + heard + "\n", 0755);
  WriteConfig("  pre_install: [\"" + dir_.Join("pre.sh") + "\"]\n  post_install: [\"" +
              dir_.Join("post.sh") + "\"]\n");
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));

  WriteFile(decision, "75\n");
  ProgramResult deferred = RunOnce();
  EXPECT_EQ(deferred.exit_code, 0) << deferred.err;
  EXPECT_EQ(deferred.out, "");  // a deferral is no event of the log
  EXPECT_EQ(ReadFile(binary_), v1);
  EXPECT_EQ(RestartCount(), 1);  // the first start only
  EXPECT_EQ(panel_.StatusBodies().back(), Body({{"status", "no_update"},
                                                {"version", current_version_},
                                                {"target_version", "v2"},
                                                {"detail", "draining: v2"},
                                                {"binary_sha256", Sha256Hex(v2)}}));
  {
    rapidjson::Document doc = StatusJSON();
    EXPECT_EQ(Text(doc["last_cycle"], "result"), "no_update");
    EXPECT_EQ(Text(doc["last_cycle"], "reason"), "deferred_by_hook");
    EXPECT_EQ(Text(doc["last_pre_install"], "result")
                  .rfind("deferred: exit status 75: draining: v2; deferred since ", 0),
              0u)
        << Text(doc["last_pre_install"], "result");
    EXPECT_TRUE(doc["last_post_install"].IsNull());
  }
  EXPECT_FALSE(Exists(heard));

  EXPECT_EQ(releases_.Requests().size(), 1u);

  // The deferred release is installed from the file it was verified in, checked again: the
  // release server hears nothing more, and the panel no second "downloading".
  WriteFile(decision, "0\n");
  const size_t reports_before = panel_.StatusBodies().size();
  ProgramResult installed = RunOnce();
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_TRUE(WaitForNode("v2"));
  EXPECT_EQ(releases_.Requests().size(), 1u);
  const std::vector<std::string> bodies = panel_.StatusBodies();
  for (size_t i = reports_before; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i].find("\"status\":\"downloading\""), std::string::npos) << bodies[i];
  }
  EXPECT_EQ(ReadFile(heard), "healthy\n");
  rapidjson::Document doc = StatusJSON();
  EXPECT_EQ(Text(doc["last_cycle"], "reason"), "installed");
  EXPECT_EQ(Text(doc["last_pre_install"], "result"), "passed: exit status 0: draining: v2");
  EXPECT_EQ(Text(doc["last_post_install"], "result"), "passed: exit status 0");
  ExpectSecretConfined(installed);
}

// Under a unit whose environment file holds the node secret and a proxy with its password, the
// hooks and the health command see neither: not the secret's variable, not one proxy variable.
// What they need (and no_proxy) they still get, and the update goes through.
TEST_F(HealthHooksTest, HooksAndTheHealthCommandNeverSeeTheSecretOrTheProxyPassword) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  const std::string seen = dir_.Join("seen.env");
  const std::string dump = "#!/bin/sh\n{ echo \"== $0\"; env; } >>" + seen + "\n";
  for (const char* name : {"pre.sh", "post.sh", "probe.sh"})
    WriteFile(dir_.Join(name), dump, 0755);
  WriteConfig("  pre_install: [\"" + dir_.Join("pre.sh") + "\"]\n  post_install: [\"" +
              dir_.Join("post.sh") + "\"]\n  health_command: [\"" + dir_.Join("probe.sh") +
              "\"]\n");
  std::string text = ReadFile(config_);
  const std::string literal = std::string("node_secret: \"") + kSecret + "\"";
  ASSERT_NE(text.find(literal), std::string::npos);
  text.replace(text.find(literal), literal.size(), "node_secret: \"${KOLVO_NODE_SECRET}\"");
  WriteFile(config_, text, 0600);
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));

  const std::string proxy_password = "proxypass-Wm4Kd7Hs";
  const std::string proxy = "http://updater:" + proxy_password + "@127.0.0.1:9";
  ProgramOptions options;
  options.env = {{"KOLVO_NODE_SECRET", kSecret}, {"http_proxy", proxy}, {"https_proxy", proxy},
                 {"HTTP_PROXY", proxy},          {"ALL_PROXY", proxy},  {"no_proxy", "127.0.0.1"}};
  options.unset_env = {"HTTPS_PROXY", "all_proxy", "NO_PROXY"};
  ProgramResult run = RunProgram({UpdaterBinary(), "once", "-c", config_}, options);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(WaitForNode("v2"));

  const std::string env = ReadFile(seen);
  for (const char* script : {"/pre.sh\n", "/probe.sh\n", "/post.sh\n"})
    EXPECT_NE(env.find(script), std::string::npos) << script << env;
  EXPECT_EQ(env.find(proxy_password), std::string::npos) << env;
  EXPECT_EQ(env.find("KOLVO_NODE_SECRET="), std::string::npos) << env;
  EXPECT_NE(env.find("\nno_proxy=127.0.0.1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nKOLVO_RESULT=healthy\n"), std::string::npos) << env;
  ExpectSecretConfined(run);  // seen.env among the files it reads
}

}  // namespace
}  // namespace kolvo::testing
