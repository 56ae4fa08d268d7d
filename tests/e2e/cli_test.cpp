// The built kolvo-node-updater driven as a user drives it: exact standard output, standard error
// and exit status for every sub-command.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buildinfo/info.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"
#include "updater/panel/client.h"

// The process environment, passed unchanged to the child spawned directly with posix_spawn in
// PipeWithoutReaderDoesNotKillTheProgram.
extern char** environ;

namespace kolvo::testing {
namespace {

// Written into every panel configuration as node_id, so it reappears as the 42 in the check path
// and in the X-Kolvo-Node-Id header the panel tests expect.
constexpr int kNodeID = 42;
// The path the binary loads when no -c option takes effect;
// WordBeforeTheOptionLeavesTheDefaultPath only holds while no file exists here.
constexpr const char* kDefaultConfig = "/etc/kolvo-node/updater.yaml";

// Written to standard output both for no arguments (exit 0) and for an unknown command (exit 1,
// with the error line on standard error).
const std::string kUsage =
    "kolvo-node-updater commands:\n"
    "  kolvo-node-updater version\n"
    "  kolvo-node-updater check -c /etc/kolvo-node/updater.yaml\n"
    "  kolvo-node-updater once -c /etc/kolvo-node/updater.yaml\n"
    "  kolvo-node-updater run -c /etc/kolvo-node/updater.yaml\n";

// Written to standard error after an option error and before the error line, never to standard
// output.
const std::string kFlagUsage =
    "Usage of kolvo-node-updater:\n"
    "  -c string\n"
    "    \tupdater config path (default \"/etc/kolvo-node/updater.yaml\")\n";

// Every failure the binary reports is this one line on standard error; for example
// ErrorLine("unknown command help") is "kolvo-node-updater: unknown command help\n".
std::string ErrorLine(const std::string& message) {
  return "kolvo-node-updater: " + message + "\n";
}

// The read error for a path that does not exist; since it echoes the path, the tests can tell
// which file the binary tried to load.
std::string MissingFile(const std::string& path) {
  return "open " + path + ": no such file or directory";
}

// Takes the arguments by value so that putting the binary path in front as argv[0] leaves the
// caller's vector as it was.
ProgramResult RunUpdater(std::vector<std::string> args, const ProgramOptions& options = {}) {
  args.insert(args.begin(), UpdaterBinary());
  return RunProgram(args, options);
}

// One of the string literals of the stamp source generated beside the binary, unescaped.
std::string StampedLiteral(const std::string& stamp, const std::string& name) {
  const std::string key = name + " = \"";
  size_t at = stamp.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " not in the stamp source";
    return {};
  }
  std::string value;
  for (size_t i = at + key.size(); i < stamp.size() && stamp[i] != '"'; ++i) {
    if (stamp[i] == '\\' && i + 1 < stamp.size()) {
      const char c = stamp[++i];
      value += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      value += stamp[i];
    }
  }
  return value;
}

// The build information the binary must report: what the build stamped, after Set's rules.
buildinfo::BuildInfo ExpectedBuildInfo() {
  // The stamp source is read from generated/stamp.cpp beside the binary on each call. Current is
  // read after Set, so the result is the three stamped literals as Set stored them in this test
  // process, compared with the binary's output rather than the raw literals.
  const auto stamp_path =
      std::filesystem::path(UpdaterBinary()).parent_path() / "generated" / "stamp.cpp";
  const std::string stamp = ReadFile(stamp_path.string());
  buildinfo::Set(StampedLiteral(stamp, "kStampedVersion"), StampedLiteral(stamp, "kStampedCommit"),
                 StampedLiteral(stamp, "kStampedBuiltAt"));
  return buildinfo::Current();
}

// The exact line `version` prints; the toolchain version is reported under the go= key.
std::string version_line() {
  const buildinfo::BuildInfo info = ExpectedBuildInfo();
  return "kolvo-node-updater " + info.version + " commit=" + info.commit +
         " built_at=" + info.built_at + " go=" + info.toolchain_version +
         " platform=" + info.platform + "\n";
}

// A configuration that loads; `api_base` is where the panel is.
std::string config_text(const std::string& api_base, const TempDir& dir) {
  return "panel:\n"
         "  api_base: " +
         api_base +
         "/\n"
         "  timeout: 5s\n"
         "node:\n"
         "  node_id: " +
         std::to_string(kNodeID) +
         "\n"
         "  node_secret: s3cret\n"
         "paths:\n"
         "  current_binary: " +
         dir.Join("kolvo-node") +
         "\n"
         "  work_dir: " +
         dir.Join("work") +
         "\n"
         "  backup_dir: " +
         dir.Join("backups") +
         "\n"
         "service:\n"
         "  skip_restart: true\n"
         "  skip_health_check: true\n";
}

// One invocation with its exact expected standard output, standard error and exit status.
struct CliCase {
  const char* label;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit_code;
};

void ExpectCase(const CliCase& tc, const ProgramOptions& options = {}) {
  // Names the case in any failure below, since the cases run in a loop inside one test.
  SCOPED_TRACE(tc.label);
  const ProgramResult result = RunUpdater(tc.args, options);
  EXPECT_EQ(result.out, tc.out);
  EXPECT_EQ(result.err, tc.err);
  EXPECT_EQ(result.exit_code, tc.exit_code);
}

// Command names match exactly: no case folding and no trimming, so "check " with a blank and ""
// are unknown. Only `version` and the empty argument list exit 0, and `version` ignores the
// options after it, even ones no command defines.
TEST(CliTest, CommandsThatNeedNoConfiguration) {
  const std::string version = version_line();
  const CliCase cases[] = {
      {"NoArguments", {}, kUsage, "", 0},
      {"Help", {"help"}, kUsage, ErrorLine("unknown command help"), 1},
      {"CapitalVersion", {"Version"}, kUsage, ErrorLine("unknown command Version"), 1},
      {"DashH", {"-h"}, kUsage, ErrorLine("unknown command -h"), 1},
      {"EmptyCommand", {""}, kUsage, ErrorLine("unknown command "), 1},
      {"CommandWithBlank", {"check "}, kUsage, ErrorLine("unknown command check "), 1},
      {"Version", {"version"}, version, "", 0},
      {"VersionIgnoresOptions",
       {"version", "-c", "/nonexistent/updater.yaml", "-x"},
       version,
       "",
       0},
  };
  for (const auto& tc : cases)
    ExpectCase(tc);
}

TEST(CliTest, VersionLineCarriesTheStampedBuildAndTheCompiler) {
  const ProgramResult result = RunUpdater({"version"});
  ASSERT_EQ(result.exit_code, 0);
#if defined(__GNUC__) && !defined(__clang__)
  // Checked under GCC only, where __VERSION__ is the compiler's version string joined to the
  // literals around it.
  EXPECT_NE(result.out.find(" go=gcc " __VERSION__ " platform=linux/amd64\n"), std::string::npos)
      << result.out;
#endif
  const buildinfo::BuildInfo info = ExpectedBuildInfo();
  EXPECT_NE(info.built_at, "unknown");  // the build stamped a time
  // rfind(prefix, 0) == 0 is a prefix test: the line must start with the name, version and commit.
  EXPECT_EQ(result.out.rfind("kolvo-node-updater " + info.version + " commit=" + info.commit, 0),
            0u)
      << result.out;
}

TEST(CliTest, OptionErrorsWriteMessageUsageAndErrorLine) {
  // An option error writes its message, then the usage, then the same message again as the error
  // line; a help request writes no leading message.
  const auto failure = [](const std::string& message) {
    return message + "\n" + kFlagUsage + ErrorLine(message);
  };
  // Two dashes are read like one: "--c" is reported as "-c" and "--verbose" as "-verbose"; three
  // dashes, or a name starting with '=', is bad syntax.
  const CliCase cases[] = {
      {"NeedsArgument", {"run", "-c"}, "", failure("flag needs an argument: -c"), 1},
      {"NeedsArgumentTwoDashes", {"check", "--c"}, "", failure("flag needs an argument: -c"), 1},
      {"NotDefined", {"once", "-x"}, "", failure("flag provided but not defined: -x"), 1},
      {"NotDefinedAfterC",
       {"check", "-c", "/nonexistent", "--verbose"},
       "",
       failure("flag provided but not defined: -verbose"),
       1},
      {"ThreeDashes", {"once", "---c"}, "", failure("bad flag syntax: ---c"), 1},
      {"NameStartsWithEquals", {"check", "-=x"}, "", failure("bad flag syntax: -=x"), 1},
      {"HelpShort", {"check", "-h"}, "", kFlagUsage + ErrorLine("flag: help requested"), 1},
      {"HelpLong", {"run", "--help"}, "", kFlagUsage + ErrorLine("flag: help requested"), 1},
  };
  for (const auto& tc : cases)
    ExpectCase(tc);
}

TEST(CliTest, OptionPicksTheFileThatIsLoaded) {
  // Each file is missing, so the read error names the path that was loaded.
  TempDir dir;
  const std::string first = dir.Join("first.yaml"), wanted = dir.Join("wanted.yaml");
  const std::string wanted_err = ErrorLine(MissingFile(wanted));
  // The last -c wins, "--" ends option parsing so the -c after it is never read, and a value that
  // starts with a dash is still taken as the path.
  const CliCase cases[] = {
      {"EqualsForm", {"check", "-c=" + wanted}, "", wanted_err, 1},
      {"TwoDashesNextElement", {"check", "--c", wanted}, "", wanted_err, 1},
      {"LastOneWins", {"check", "-c", first, "-c", wanted}, "", wanted_err, 1},
      {"Once", {"once", "-c", wanted}, "", wanted_err, 1},
      {"Run", {"run", "-c", wanted}, "", wanted_err, 1},
      {"DoubleDashEndsOptions", {"check", "-c", wanted, "--", "-c", first}, "", wanted_err, 1},
      {"ValueStartingWithDash",
       {"check", "-c", "-x.yaml"},
       "",
       ErrorLine(MissingFile("-x.yaml")),
       1},
  };
  for (const auto& tc : cases)
    ExpectCase(tc);

  // A relative path is relative to the working directory and is reported as given.
  ProgramOptions in_dir;
  // The child runs in the temporary directory, and the error names the relative path as it was
  // given.
  in_dir.cwd = dir.path();
  ExpectCase({"Relative",
              {"check", "-c", "relative.yaml"},
              "",
              ErrorLine(MissingFile("relative.yaml")),
              1},
             in_dir);
}

// A word before -c ends option parsing, so the -c after it is ignored and the default path is
// loaded.
TEST(CliTest, WordBeforeTheOptionLeavesTheDefaultPath) {
  struct stat st;
  // With a real file at the default path the binary would load it and fail differently, so the
  // test cannot hold on such a host.
  if (stat(kDefaultConfig, &st) == 0) GTEST_SKIP() << kDefaultConfig << " exists on this host";
  TempDir dir;
  const std::string other = dir.Join("other.yaml");
  WriteFile(other, "node: {node_id: 1}\n");  // would load (and fail validation) if it were read
  const std::string want = ErrorLine(MissingFile(kDefaultConfig));
  ExpectCase({"ExtraWord", {"once", "extra", "-c", other}, "", want, 1});
  ExpectCase({"LoneDash", {"check", "-", "-c", other}, "", want, 1});
  ExpectCase({"NoOption", {"check"}, "", want, 1});
}

TEST(CliTest, ConfigurationErrorsArePrintedUnchanged) {
  TempDir dir;
  const std::string empty = dir.Join("empty.yaml");
  WriteFile(empty, "");
  // An empty file fails validation, and all three problems are joined with "; " into one error
  // line, in this order.
  ExpectCase({"EmptyFile",
              {"check", "-c", empty},
              "",
              ErrorLine("node.node_id must be > 0; node.node_secret is required; "
                        "panel.api_base is required"),
              1});
  // A directory cannot be read as a file: the system's reason comes through.
  const ProgramResult result = RunUpdater({"once", "-c", dir.path()});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("kolvo-node-updater: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(dir.path()), std::string::npos) << result.err;
}

class CliPanelTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir and panel already exist when the body writes a
  // configuration pointing at the panel.
  CliPanelTest() : panel(kNodeID) {
    config = dir.Join("updater.yaml");
    WriteFile(config, config_text(panel.URL(), dir));
  }

  TempDir dir;
  TestPanel panel;
  std::string config;
};

TEST_F(CliPanelTest, CheckPrintsTheNormalisedActionAsIndentedJSON) {
  panel.SetCheckReply(R"({"ret":1,"msg":"ok","data":{
      "action":" UPDATE ","version":" 2.0.0 ","channel":"stable","arch":"amd64",
      "download_url":"https://releases.example/kolvo-node","sha256":" ABCDEF0123 ",
      "signature":"sig","restart_strategy":"","health_timeout_seconds":30,
      "rollback_on_failure":true,"changelog":" fixes <a> & \"b\" "}})");

  const ProgramResult result = RunUpdater({"check", "-c=" + config});

  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\n"
            "  \"action\": \"update\",\n"
            "  \"version\": \"2.0.0\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"arch\": \"amd64\",\n"
            "  \"manifest_url\": \"\",\n"
            "  \"download_url\": \"https://releases.example/kolvo-node\",\n"
            "  \"sha256\": \"abcdef0123\",\n"
            "  \"signature\": \"sig\",\n"
            "  \"restart_strategy\": \"systemd\",\n"
            "  \"health_timeout_seconds\": 30,\n"
            "  \"rollback_on_failure\": true,\n"
            "  \"changelog\": \" fixes \\u003ca\\u003e \\u0026 \\\"b\\\" \"\n"
            "}\n");

  // Exactly one request: the check, with the identity headers and the build's version.
  const std::vector<RecordedRequest> requests = panel.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& check = requests[0];
  EXPECT_EQ(check.method, "GET");
  // The current version is escaped with the client's own UrlQueryEscape, so the expected target
  // matches whatever characters the stamped version holds.
  EXPECT_EQ(check.target, "/kolvo-node/api/v1/nodes/42/updates/check?current_version=" +
                              updater::UrlQueryEscape(ExpectedBuildInfo().version));
  EXPECT_EQ(check.Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(check.Header("X-Kolvo-Node-Id"), "42");
  EXPECT_EQ(check.Header("User-Agent"), "kolvo-node-updater");
  EXPECT_EQ(check.body, "");
}

TEST_F(CliPanelTest, CheckPrintsAManifestURLWithoutFetchingIt) {
  // The manifest is served but, per the check below, never fetched: `check` only prints the URL
  // the panel gave.
  const std::string manifest = panel.AddManifest(
      "/manifests/2.0.0.json", R"({"action":"update","version":"2.0.0","sha256":"ff"})");
  panel.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none","manifest_url":")" + manifest +
                      R"(","rollback_on_failure":true}})");

  const ProgramResult result = RunUpdater({"check", "--c", config});

  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\n"
            "  \"action\": \"none\",\n"
            "  \"version\": \"\",\n"
            "  \"channel\": \"\",\n"
            "  \"arch\": \"\",\n"
            "  \"manifest_url\": \"" +
                manifest +
                "\",\n"
                "  \"download_url\": \"\",\n"
                "  \"sha256\": \"\",\n"
                "  \"signature\": \"\",\n"
                "  \"restart_strategy\": \"systemd\",\n"
                "  \"health_timeout_seconds\": 0,\n"
                "  \"rollback_on_failure\": true,\n"
                "  \"changelog\": \"\"\n"
                "}\n");
  EXPECT_EQ(panel.Requests().size(), 1u);  // the check only: no manifest, no status report
  EXPECT_EQ(panel.Checks().size(), 1u);
}

TEST_F(CliPanelTest, CheckFailuresPrintOnlyTheErrorLine) {
  // The same target the client requests, so the status error message can be built for comparison.
  const std::string target = "/kolvo-node/api/v1/nodes/42/updates/check?current_version=" +
                             updater::UrlQueryEscape(ExpectedBuildInfo().version);
  const struct {
    const char* label;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"Refused", R"({"ret":0,"msg":"node disabled"})", 200,
       "panel update check rejected: node disabled"},
      {"ServerError", "down", 503, "panel GET " + target + " status=503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    panel.SetCheckReply(tc.body, tc.status);
    const ProgramResult result = RunUpdater({"check", "-c", config});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, ErrorLine(tc.message));
    EXPECT_EQ(result.exit_code, 1);
  }
  // Neither failure leads `check` to send a status report.
  EXPECT_TRUE(panel.StatusReports().empty());
}

TEST_F(CliPanelTest, OnceWithNothingToDoIsSilent) {
  // "pinned" is treated as nothing to do: exit 0, no output, and one no_update report.
  panel.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"pinned"}})");

  const ProgramResult result = RunUpdater({"once", "-c", config});

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  // The cycle ran: it asked the panel and reported that there was nothing to do.
  EXPECT_EQ(panel.Checks().size(), 1u);
  const std::vector<std::string> bodies = panel.StatusBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("status":"no_update")"), std::string::npos) << bodies[0];
}

TEST_F(CliPanelTest, OnceFailurePrintsTheCycleError) {
  // An action the updater does not know fails the cycle with exit 1 and only the error line.
  panel.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"reinstall"}})");
  const ProgramResult result = RunUpdater({"once", "-c", config});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, ErrorLine("unsupported update action=reinstall"));
  EXPECT_EQ(result.out, "");  // the error is not also logged
}

TEST_F(CliPanelTest, MissingConfigurationStopsBeforeAnyTraffic) {
  const std::string missing = dir.Join("missing.yaml");
  // Each command loads the configuration first, so an empty request list proves that a missing
  // file stops all three before any traffic.
  for (const char* command : {"check", "once", "run"}) {
    ExpectCase({command, {command, "-c", missing}, "", ErrorLine(MissingFile(missing)), 1});
  }
  EXPECT_TRUE(panel.Requests().empty());
}

TEST(CliSignalTest, CheckKeepsTheDefaultActionOfSigterm) {
  // A panel that holds the check open until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;
  TestHttpServer server;
  // The handler marks its arrival, then blocks on the condition variable (which unlocks the mutex)
  // until the test sets `released`.
  server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    res.status = 503;
  });
  server.Start();
  TempDir dir;
  const std::string config = dir.Join("updater.yaml"), pid_file = dir.Join("pid");
  WriteFile(config, config_text(server.URL(), dir));

  ProgramResult result;
  // In sh -c the word after the script is $0, so $0 is the binary, $1 the pid file and $2 the
  // configuration; exec keeps the shell's pid.
  std::thread runner([&] {
    // The shell writes its pid and becomes the updater, so the pid is the updater's.
    result = RunProgram({"/bin/sh", "-c", "echo $$ > \"$1\"; exec \"$0\" check -c \"$2\"",
                         UpdaterBinary(), pid_file, config});
  });
  bool reached = false;
  {
    std::unique_lock lock(mu);
    // Returns false only if 60 seconds pass without the check arriving.
    reached = cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived; });
  }
  if (reached) {
    // The pid file was written before exec, so once the check has arrived the file is complete and
    // holds the updater's pid.
    const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
    EXPECT_EQ(kill(pid, SIGTERM), 0);
  }
  // The updater is joined before the handler is released; only then does the blocked server thread
  // answer and the server can stop.
  runner.join();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(reached) << "the check never reached the panel: " << result.err;
  // Ended by the signal itself, with nothing written: `check` installs no handler of its own for
  // SIGTERM.
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(CliTest, FailedWritesDoNotChangeTheStatus) {
  const std::string bin = UpdaterBinary();
  // Standard output closed: the version line is lost, the command still succeeds.
  ProgramResult result = RunProgram({"/bin/sh", "-c", "exec \"$0\" version >&-", bin});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // Standard error closed: the error line is lost, the status is still 1.
  result = RunProgram({"/bin/sh", "-c", "exec \"$0\" bogus 2>&-", bin});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, kUsage);
}

TEST(CliTest, PipeWithoutReaderDoesNotKillTheProgram) {
  // `kolvo-node-updater version | true`, with the reader gone for certain before the write.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed before the spawn, no reader ever exists, so the version line's write
  // gets EPIPE and, by default, SIGPIPE.
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string bin = UpdaterBinary();
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("version"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copy as standard output; the parent's write end is no longer needed.
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WTERMSIG is only meaningful when the child was signalled, which is exactly when this message
  // is printed.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kolvo::testing
