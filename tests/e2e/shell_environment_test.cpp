// The commands an operator runs from a shell read the environment file the unit gives the
// service, through the built binary: the node secret kept only there serves `check`, `once` and
// `rollback`; a variable already set wins; a file others can read is refused; an empty value
// names its variable and where it was looked for; --env-file names another file or none.

#include <sys/stat.h>

#include "node_host_fixture.h"

namespace kolvo::testing {
namespace {

constexpr const char* kVariable = "KOLVO_TEST_ENV_SECRET";
constexpr const char* kReference = "${KOLVO_TEST_ENV_SECRET}";
constexpr const char* kUnitFile = "/etc/kolvo-node/updater.env";

class ShellEnvironmentTest : public NodeHostTest {
 protected:
  void SetUp() override {
    NodeHostTest::SetUp();
    // The secret comes from a reference, and the restart command writes down what it inherits
    // before it restarts: ExpectSecretConfined finds the secret there if it was passed on.
    std::string text = ReadFile(config_);
    text.replace(text.find(kSecret), std::string(kSecret).size(), kReference);
    text.replace(text.find("/restart.sh\"]"), 13, "/restart-env.sh\"]");
    WriteFile(config_, text, 0600);
    WriteFile(dir_.Join("restart-env.sh"),
              "#!/bin/sh\nenv >>'" + dir_.Join("restart.env") + "'\nexec '" +
                  dir_.Join("restart.sh") + "'\n",
              0755);
    // Outside dir_, which ExpectSecretConfined searches.
    env_file_ = env_dir_.Join("updater.env");
    WriteEnvFile("# the node's secret\n" + std::string(kVariable) + "='" + kSecret + "'\n");
  }

  void WriteEnvFile(const std::string& text, unsigned mode = 0600) {
    WriteFile(env_file_, text, mode);
    ASSERT_EQ(::chmod(env_file_.c_str(), mode), 0);
  }

  // The updater with `args` after the command and -c, without the variable in its environment
  // unless `env` sets it.
  ProgramResult Updater(const std::string& command, std::vector<std::string> args = {},
                        std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {UpdaterBinary(), command, "-c", config_});
    ProgramOptions options;
    options.env = std::move(env);
    if (!options.env.contains(kVariable)) options.unset_env = {kVariable};
    return RunProgram(args, options);
  }

  std::string ErrorLine(const std::string& message) {
    return "kolvo-node-updater: " + message + "\n";
  }

  TempDir env_dir_;
  std::string env_file_;
};

TEST_F(ShellEnvironmentTest, ASecretOnlyInTheFileServesCheckOnceAndRollback) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v2", releases_.Add("/v2", v2), Sha256Hex(v2));

  ProgramResult checked = Updater("check", {"--env-file", env_file_});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.out.find("\"version\": \"v2\""), std::string::npos) << checked.out;

  ProgramResult once = Updater("once", {"--env-file", env_file_});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_TRUE(WaitForNode("v2"));

  ProgramResult rolled = Updater("rollback", {"--env-file", env_file_});
  EXPECT_EQ(rolled.exit_code, 0) << rolled.err;
  EXPECT_EQ(rolled.out.find("the panel was not told"), std::string::npos) << rolled.out;
  EXPECT_TRUE(WaitForNode("v1"));
  EXPECT_EQ(panel_.StatusBodies().back(), Body({{"status", "rolled_back"},
                                                {"version", current_version_},
                                                {"target_version", "v2"},
                                                {"error", "rolled back by the operator"}}));

  // Every request carried the secret, and no child was given it.
  ASSERT_TRUE(Exists(dir_.Join("restart.env")));
  ExpectSecretConfined(once);
  ExpectSecretConfined(rolled);
}

// Set in the process, even empty, a variable is never taken from the file.
TEST_F(ShellEnvironmentTest, AVariableAlreadySetWins) {
  WriteEnvFile(std::string(kVariable) + "=from-the-file\n");
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  ProgramResult checked = Updater("check", {"--env-file", env_file_}, {{kVariable, kSecret}});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  ASSERT_FALSE(panel_.Requests().empty());
  EXPECT_EQ(panel_.Requests().back().Header("Authorization"), std::string("Bearer ") + kSecret);

  ProgramResult empty = Updater("check", {"--env-file", env_file_}, {{kVariable, ""}});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, ErrorLine("node.node_secret is required: " + std::string(kReference) +
                                 " is empty in the environment"));
}

// It holds the node secret: a file open to others stops every command that would use it, before
// any request, and check-config lists it first.
TEST_F(ShellEnvironmentTest, AFileOthersCanReadIsRefused) {
  WriteEnvFile(std::string(kVariable) + "='" + kSecret + "'\n", 0644);
  const std::string refused = env_file_ +
                              " may be read or written by group or others (mode 0644): an "
                              "environment file holds the node secret, for its owner alone "
                              "(chmod 600)";
  for (const char* command : {"check", "once", "run", "rollback", "status"}) {
    SCOPED_TRACE(command);
    ProgramResult r = Updater(command, {"--env-file", env_file_});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, ErrorLine(refused));
  }
  EXPECT_TRUE(panel_.Requests().empty());

  ProgramResult reviewed = Updater("check-config", {"--env-file", env_file_});
  EXPECT_EQ(reviewed.exit_code, 1);
  EXPECT_TRUE(reviewed.out.starts_with("error: " + refused + "\n")) << reviewed.out;
}

// Without --env-file the unit's file is looked in, and a missing one is no error of its own: what
// is missing is the variable, and the line says where it was looked for. `run` stops at once with
// that line, instead of a service restarting every 30 s on a bare "is required".
TEST_F(ShellEnvironmentTest, WithoutTheOptionTheUnitsFileIsLookedIn) {
  if (Exists(kUnitFile)) GTEST_SKIP() << kUnitFile << " exists on this host";
  for (const char* command : {"check", "once", "run"}) {
    SCOPED_TRACE(command);
    ProgramResult r = Updater(command);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              ErrorLine("node.node_secret is required: " + std::string(kReference) +
                        " is not set in the environment nor in " + kUnitFile + " (no such file)"));
  }
  EXPECT_TRUE(panel_.Requests().empty());
}

TEST_F(ShellEnvironmentTest, AnEmptyValueNamesItsVariableAndWhereItWasLookedFor) {
  const std::string required = "node.node_secret is required: " + std::string(kReference) + " ";
  WriteEnvFile("OTHER=1\n");
  ProgramResult other = Updater("once", {"--env-file", env_file_});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, ErrorLine(required + "is not set in the environment nor in " + env_file_));

  WriteEnvFile(std::string(kVariable) + "=\n");
  ProgramResult empty = Updater("once", {"--env-file", env_file_});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, ErrorLine(required + "is empty in " + env_file_));

  ProgramResult none = Updater("once", {"--env-file", ""});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, ErrorLine(required + "is not set in the environment"));
  EXPECT_TRUE(panel_.Requests().empty());
}

// --env-file names another file (also as --env-file=FILE) or, empty, none; a file it names
// must exist. Every command that reads the configuration takes it.
TEST_F(ShellEnvironmentTest, TheOptionNamesAnotherFileOrNone) {
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  const std::string other = env_dir_.Join("other.env");
  WriteFile(other, std::string(kVariable) + "=" + kSecret + "\n", 0600);
  ProgramResult checked = Updater("check", {"--env-file=" + other});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(panel_.Requests().back().Header("Authorization"), std::string("Bearer ") + kSecret);

  const std::string missing = env_dir_.Join("absent.env");
  ProgramResult absent = Updater("check", {"--env-file", missing});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_EQ(absent.err, ErrorLine("open " + missing + ": no such file or directory"));

  const std::string unset_warning = "warning: node.node_secret comes from " +
                                    std::string(kReference) +
                                    ", which is not set in the environment\n";
  ProgramResult reviewed = Updater("check-config", {"--env-file", other});
  EXPECT_EQ(reviewed.out.find("comes from " + std::string(kReference)), std::string::npos)
      << reviewed.out;
  reviewed = Updater("check-config", {"--env-file", ""});
  EXPECT_NE(reviewed.out.find(unset_warning), std::string::npos) << reviewed.out;

  ProgramResult status = Updater("status", {"--env-file", other});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  ProgramResult unhold = Updater("unhold", {"--env-file", other, "--all"});
  EXPECT_EQ(unhold.err, ErrorLine("no release is held"));
}

}  // namespace
}  // namespace kolvo::testing
