// `kolvo-node-updater check-config` through the built binary: each mistake an operator makes in
// the configuration or on the host, against the line it produces and the exit status. As root the
// program runs as nobody, so that a directory without write permission means what it means to
// any process without root's privileges, and the files are nobody's.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kolvo::testing {
namespace {

constexpr uid_t kNobody = 65534;
// Where an unset variable was looked for: the unit's environment file, which this host lacks.
constexpr const char* kNotSet =
    "is not set in the environment nor in /etc/kolvo-node/updater.env (no such file)";

class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by whoever the program runs as; the files below are 0644 or 0755.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const char* sub : {"bin", "work", "backups", "keys"})
      std::filesystem::create_directory(dir_.Join(sub));
    binary_ = dir_.Join("bin/kolvo-node");
    WriteFile(binary_, "#!/bin/sh\n", 0755);
    // A copy of the program, so that nobody can run it wherever the build directory is.
    updater_ = dir_.Join("updater");
    std::filesystem::copy_file(UpdaterBinary(), updater_);
    ASSERT_EQ(::chmod(updater_.c_str(), 0755), 0);
    restart_ = dir_.Join("bin/restart");
    WriteFile(restart_, "#!/bin/sh\nexit 0\n", 0755);
    const SshKey key = MakeSshKey(dir_.Join("keys/release"), "ed25519");
    signers_ = dir_.Join("keys/allowed_signers");
    const std::string line =
        "releases@kolvo namespaces=\"kolvo-release\" " + key.public_line + "\n";
    WriteFile(signers_, line, 0644);
    WriteFile(dir_.Join("keys/group_writable"), line, 0644);
    ASSERT_EQ(::chmod(dir_.Join("keys/group_writable").c_str(), 0664), 0);
    // As root, everything becomes nobody's, as an operator's files are the operator's.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
      }
    }
  }

  // A configuration that passes every check, with `sections` (whole top-level sections)
  // replacing the ones of the same name.
  std::string Config(const std::string& security = "", const std::string& paths = "",
                     const std::string& service = "", const std::string& node = "") {
    return "panel:\n  api_base: http://127.0.0.1:9/api\n" +
           (node.empty() ? "node:\n  node_id: 7\n  node_secret: s3cret\n" : node) +
           (paths.empty() ? "paths:\n  current_binary: " + binary_ + "\n  work_dir: " +
                                dir_.Join("work") + "\n  backup_dir: " + dir_.Join("backups") + "\n"
                          : paths) +
           (service.empty() ? "service:\n  restart_command: [\"" + restart_ +
                                  "\"]\n  health_url: http://127.0.0.1:9/health\n"
                            : service) +
           (security.empty() ? "security:\n  allowed_signers: " + signers_ + "\n" : security);
  }

  ProgramResult CheckConfig(const std::string& config_text,
                            const std::map<std::string, std::string>& env = {}) {
    const std::string path = dir_.Join("updater.yaml");
    WriteFile(path, config_text, 0644);
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.insert(argv.end(), {updater_, "check-config", "-c", path});
    ProgramOptions options;
    options.env = {{"KOLVO_TEST_EMPTY", ""}};
    options.env.insert(env.begin(), env.end());
    options.unset_env = {"KOLVO_TEST_UNSET"};
    return RunProgram(argv, options);
  }

  // Under /tmp itself: the suite's own temporary directory may be closed to nobody.
  TempDir dir_{::geteuid() == 0 ? "/tmp" : std::filesystem::temp_directory_path().string()};
  std::string updater_, binary_, restart_, signers_;
};

TEST_F(CheckConfigTest, CleanConfigurationListsTheSafetySettings) {
  const ProgramResult r = CheckConfig(Config());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "signature check: on, signers from " + signers_ +
                " (security.allowed_signers)\n"
                "sha256: required\n"
                "rollback: on\n"
                "health check: http://127.0.0.1:9/health, every 1s for up to 30s (or the panel's "
                "health_timeout_seconds)\n"
                "holds: a release that failed here is tried again at the next offer "
                "(runtime.failed_release_hold is not set)\n"
                "state: " +
                dir_.Join("work.state") + " (paths.state_dir); downloads: " + dir_.Join("work") +
                " (paths.work_dir)\n"
                "restart: " +
                restart_ + ", no time limit (service.restart_timeout is not set)\n" +
                dir_.Join("updater.yaml") + ": 0 errors, 0 warnings\n");
}

TEST_F(CheckConfigTest, EachMistakeGivesItsLine) {
  const std::string work = dir_.Join("work"), bin = dir_.Join("bin");
  struct Case {
    const char* name;
    std::string config;
    std::string line;  // the line expected among the output
    int exit_code;
    std::string unwritable = "";  // a directory made read-only for the case
  };
  const std::vector<Case> cases = {
      {"misspelt key", Config("security:\n  allowed_signer: " + signers_ + "\n"),
       "warning: security.allowed_signer: unknown key, did you mean security.allowed_signers?", 0},
      {"misspelt section", Config("securty:\n  allowed_signers: " + signers_ + "\n"),
       "warning: securty: unknown key, did you mean security?", 0},
      {"unknown key with nothing near it",
       Config("security:\n  allowed_signers: " + signers_ + "\n  colour: blue\n"),
       "warning: security.colour: unknown key", 0},
      {"unset variable",
       Config("", "", "", "node:\n  node_id: 7\n  node_secret: ${KOLVO_TEST_UNSET}\n"),
       "warning: node.node_secret comes from ${KOLVO_TEST_UNSET}, which " + std::string(kNotSet),
       1},
      {"empty variable",
       Config("", "", "", "node:\n  node_id: 7\n  node_secret: \"s${KOLVO_TEST_EMPTY}\"\n"),
       "warning: node.node_secret comes from ${KOLVO_TEST_EMPTY}, which is empty in the "
       "environment",
       0},
      {"unset variable makes the secret missing",
       Config("", "", "", "node:\n  node_id: 7\n  node_secret: ${KOLVO_TEST_UNSET}\n"),
       "error: node.node_secret is required: ${KOLVO_TEST_UNSET} " + std::string(kNotSet), 1},
      {"work directory not writable", Config(),
       "error: paths.work_dir: " + work + " is not writable: permission denied", 1, work},
      {"work directory to be made in a directory that is not writable",
       Config("", "paths:\n  current_binary: " + binary_ + "\n  work_dir: " + work +
                      "/releases\n  backup_dir: " + dir_.Join("backups") + "\n"),
       "error: paths.work_dir: " + work + "/releases does not exist and " + work +
           ", where it would be made, is not writable: permission denied",
       1, work},
      {"binary's directory not writable", Config(),
       "error: paths.current_binary: " + bin + " is not writable: permission denied", 1, bin},
      {"restart program missing",
       Config("", "", "service:\n  restart_command: [\"kolvo-no-such-restart\", \"now\"]\n"),
       "error: service.restart_command: exec: \"kolvo-no-such-restart\": executable file not "
       "found in $PATH",
       1},
      // Every program the next update runs is checked as the restart program is.
      {"pre_install program missing",
       Config("", "",
              "service:\n  restart_command: [\"" + restart_ +
                  "\"]\n  pre_install: [\"kolvo-no-such-hook\", \"--drain\"]\n"),
       "error: service.pre_install: exec: \"kolvo-no-such-hook\": executable file not found in "
       "$PATH",
       1},
      {"post_install program not executable",
       Config("", "",
              "service:\n  restart_command: [\"" + restart_ + "\"]\n  post_install: [\"" +
                  dir_.Join("keys/allowed_signers") + "\"]\n"),
       "error: service.post_install: exec " + dir_.Join("keys/allowed_signers") +
           ": permission denied",
       1},
      {"health command is a directory",
       Config("", "",
              "service:\n  restart_command: [\"" + restart_ + "\"]\n  health_command: [\"" + bin +
                  "\"]\n"),
       "error: service.health_command: " + bin + " is not a regular file", 1},
      {"health command missing",
       Config("", "",
              "service:\n  restart_command: [\"" + restart_ + "\"]\n  health_command: [\"" + bin +
                  "/kolvo-probe\"]\n"),
       "error: service.health_command: stat " + bin + "/kolvo-probe: no such file or directory", 1},
      {"allowed signers writable by the group",
       Config("security:\n  allowed_signers: " + dir_.Join("keys/group_writable") + "\n"),
       "error: security.allowed_signers: allowed signers " + dir_.Join("keys/group_writable") +
           " is writable by group or others (mode 0664): anyone who can write it decides what "
           "gets installed",
       1},
      {"installed binary missing",
       Config("", "paths:\n  current_binary: " + bin + "/absent\n  work_dir: " + work +
                      "\n  backup_dir: " + dir_.Join("backups") + "\n"),
       "error: paths.current_binary: the installed binary cannot be backed up: stat " + bin +
           "/absent: no such file or directory",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.unwritable.empty()) ::chmod(c.unwritable.c_str(), 0555);
    const ProgramResult r = CheckConfig(c.config);
    if (!c.unwritable.empty()) ::chmod(c.unwritable.c_str(), 0755);
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with("kolvo-node-updater: " + dir_.Join("updater.yaml") + " has "))
          << r.err;
    }
  }
}

// Windows without a zone of their own are read on the host's clock, found as the system finds
// it (TZ first): one that cannot be told is an error, not a silent UTC, unless the windows name
// their zone.
TEST_F(CheckConfigTest, AHostZoneThatCannotBeToldIsAnErrorUnlessTheWindowsNameOne) {
  const std::string windows = "runtime:\n  update_window: ['Mon-Fri 03:00-04:00']\n";
  const ProgramResult unknown = CheckConfig(Config() + windows, {{"TZ", "CET-1CEST"}});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("error: runtime.update_window_tz is not set, and TZ=\"CET-1CEST\" is "
                             "not a zone of the tz database: set it to the windows' zone (such as "
                             "Europe/Berlin)\n"),
            std::string::npos)
      << unknown.out;

  const ProgramResult named = CheckConfig(
      Config() + windows + "  update_window_tz: Europe/Berlin\n", {{"TZ", "CET-1CEST"}});
  EXPECT_EQ(named.exit_code, 0) << named.out;
  EXPECT_EQ(named.err, "");

  const ProgramResult from_tz = CheckConfig(Config() + windows, {{"TZ", ":Europe/Berlin"}});
  EXPECT_EQ(from_tz.exit_code, 0) << from_tz.out;
}

// Durations are written as the configuration writes them.
TEST_F(CheckConfigTest, TheHoldIsWrittenAsADuration) {
  const ProgramResult r = CheckConfig(Config() + "runtime:\n  failed_release_hold: 21600s\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\nholds: a release that failed here is held for 6h\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kolvo::testing
