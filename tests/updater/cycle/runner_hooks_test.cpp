// The install hooks within a cycle, against a test panel, a release server, real files and real
// hook programs: what each exit of pre_install does to the cycle and its reports, its time limit,
// its deferrals and their limit, the environment both hooks see, and post_install's verdict.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/background_program.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"
#include "updater/cycle/runner.h"
#include "updater/cycle/runner_fixture.h"
#include "updater/state/cycle_state.h"
#include "updater/state/held_releases.h"
#include "updater/state/hook_deferral.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;
using kolvo::testing::BackgroundProgram;
using kolvo::testing::Body;
using kolvo::testing::Exists;
using kolvo::testing::ReadFile;
using kolvo::testing::Sha256Hex;
using kolvo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whether a process has ended (a zombie that nobody reaped yet counts as ended).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.substr(paren + 2, 1) == "Z";
}

class RunnerHooksTest : public RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    cfg_.runtime.metrics_file = dir_.Join("updater.prom");
    OfferUpdate();
  }

  // A hook program: `body` in sh.
  std::vector<std::string> Hook(const std::string& name, const std::string& body) {
    const std::string path = dir_.Join(name);
    WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return {path};
  }

  CycleState State() { return ReadCycleState(OpenState()).value_or(CycleState{}); }
  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cfg_.paths.backup_dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The reports of a cycle that ends before the backup with `last`.
  std::vector<std::string> ReportsEndingWith(const std::string& last) {
    const std::string digest = Sha256Hex(kNew);
    return {Body({{"status", "downloading"}, {"version", current_}, {"target_version", "v2"}}),
            Body({{"status", "verifying"},
                  {"version", current_},
                  {"target_version", "v2"},
                  {"binary_sha256", digest}}),
            last};
  }
};

// What pre_install's end does to the cycle: 0 goes on, 75 defers with the hook's last word on
// standard error as the detail, anything else fails it before the backup; standard output is
// never the reason.
TEST_F(RunnerHooksTest, PreInstallExitDecidesTheCycle) {
  const std::string digest = Sha256Hex(kNew);
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
    std::string error;        // the cycle's error; empty: none
    std::string last_report;  // empty: the update went on to healthy
    const char* noted;        // state file: what the hook came to
  };
  const std::string failed_error = "pre_install hook failed: exit status 1: disk check failed";
  const Case kCases[] = {
      {"exit 0", "echo fine\nexit 0\n", "installed", "", "", "passed: exit status 0"},
      {"exit 75", "echo on stdout\necho 3 jobs running >&2\necho node busy: 3 jobs >&2\nexit 75\n",
       "deferred_by_hook", "",
       Body({{"status", "no_update"},
             {"version", current_},
             {"target_version", "v2"},
             {"detail", "node busy: 3 jobs"},
             {"binary_sha256", digest}}),
       "deferred: exit status 75: node busy: 3 jobs; deferred since "},
      {"exit 1", "echo checking >&2\necho disk check failed >&2\necho noise\nexit 1\n",
       "pre_install_failed", failed_error,
       Body({{"status", "failed"},
             {"version", current_},
             {"target_version", "v2"},
             {"error", failed_error},
             {"binary_sha256", digest}}),
       "failed: exit status 1: disk check failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FreshHost();
    const size_t reported_before = panel_.StatusBodies().size();
    cfg_.service.pre_install = Hook("pre.sh", c.body);

    Status result = Run();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    const CycleState state = State();
    EXPECT_EQ(state.last_cycle_reason, c.reason);
    EXPECT_THAT(state.last_pre_install, StartsWith(c.noted));
    if (c.last_report.empty()) {
      EXPECT_EQ(ReadFile(binary_), kNew);
      EXPECT_EQ(panel_.StatusBodies().back(), Body({{"status", "healthy"},
                                                    {"version", "v2"},
                                                    {"target_version", "v2"},
                                                    {"previous_version", current_},
                                                    {"binary_sha256", digest}}));
    } else {
      // Nothing installed, backed up or restarted; the staged release is still there.
      EXPECT_EQ(ReadFile(binary_), kOld);
      EXPECT_TRUE(Backups().empty());
      EXPECT_FALSE(Exists(dir_.Join("restarts.log")));
      const std::vector<std::string> bodies = panel_.StatusBodies();
      EXPECT_EQ(std::vector<std::string>(bodies.begin() + reported_before, bodies.end()),
                ReportsEndingWith(c.last_report));
      EXPECT_EQ(ReadFile(cfg_.paths.work_dir + "/v2.staging"), kNew);
    }
    std::filesystem::remove(dir_.Join("restarts.log"));
  }
  // The metrics file says what the last run came to.
  EXPECT_THAT(ReadFile(cfg_.runtime.metrics_file),
              HasSubstr("kolvo_node_updater_pre_install_last_result{outcome=\"failed\"} 1\n"));
}

// Both hooks see the release in their environment, on top of what the updater inherited; the
// staged file they are pointed at holds the verified release; post_install learns the verdict.
TEST_F(RunnerHooksTest, HooksSeeTheReleaseAndTheVerdict) {
  const std::string seen = dir_.Join("seen");
  const std::string dump =
      "{ env | grep -E '^(KOLVO_|HOOK_TEST_MARK=)' | sort; sha256sum <\"$KOLVO_STAGED_FILE\"; "
      "echo; } >>" +
      seen + "\n";
  // Inherited variables stay, and one of a name the hooks are told is replaced.
  ::setenv("HOOK_TEST_MARK", "inherited", 1);
  ::setenv("KOLVO_TARGET_VERSION", "stale", 1);
  cfg_.service.pre_install = Hook("pre.sh", dump);
  cfg_.service.post_install = Hook("post.sh", dump);
  ASSERT_TRUE(Run());
  ::unsetenv("HOOK_TEST_MARK");
  ::unsetenv("KOLVO_TARGET_VERSION");

  const std::string digest = Sha256Hex(kNew);
  const std::string staged = cfg_.paths.work_dir + "/v2.staging";
  const std::string common =
      "KOLVO_CURRENT_BINARY=" + binary_ + "\nKOLVO_RELEASE_SHA256=" + digest + "\n";
  EXPECT_EQ(ReadFile(seen), "HOOK_TEST_MARK=inherited\n" + common + "KOLVO_STAGED_FILE=" + staged +
                                "\nKOLVO_TARGET_VERSION=v2\n" + digest + "  -\n\n" +
                                "HOOK_TEST_MARK=inherited\n" + common +
                                "KOLVO_RESULT=healthy\nKOLVO_STAGED_FILE=" + staged +
                                "\nKOLVO_TARGET_VERSION=v2\n" + digest + "  -\n\n");
  EXPECT_EQ(State().last_post_install, "passed: exit status 0");

  // A release that fails its restart is rolled back: post_install hears so.
  std::filesystem::remove(seen);
  WriteFile(binary_, kOld, 0755);
  WriteFile(dir_.Join("fail-restart-once"), "");
  cfg_.service.post_install =
      Hook("post.sh", "echo \"$KOLVO_RESULT $KOLVO_TARGET_VERSION\" >" + seen +
                          "\necho cannot reach the balancer >&2\n"
                          "exit 2\n");
  cfg_.service.pre_install.clear();
  Status result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "restart command failed: exit status 3: boom");
  EXPECT_EQ(ReadFile(seen), "rolled_back v2\n");
  // Its failure changes nothing of the cycle's and shows in the state and the metrics.
  const CycleState state = State();
  EXPECT_EQ(state.last_cycle_result, "rolled_back");
  EXPECT_EQ(state.last_post_install, "failed: exit status 2: cannot reach the balancer");
  EXPECT_EQ(panel_.StatusBodies().back(), Body({{"status", "rolled_back"},
                                                {"version", current_},
                                                {"target_version", "v2"},
                                                {"error", result.error().message()}}));
  EXPECT_THAT(ReadFile(cfg_.runtime.metrics_file),
              HasSubstr("kolvo_node_updater_post_install_last_result{outcome=\"failed\"} 1\n"));

  // A later process whose cycles run no hook keeps both figures, from the state file.
  panel_.SetCheckReply(R"({"ret":1,"data":{"action":"none"}})");
  ASSERT_TRUE(Run());
  const std::string metrics = ReadFile(cfg_.runtime.metrics_file);
  EXPECT_THAT(metrics,
              HasSubstr("kolvo_node_updater_pre_install_last_result{outcome=\"passed\"} 1\n"));
  EXPECT_THAT(metrics,
              HasSubstr("kolvo_node_updater_post_install_last_result{outcome=\"failed\"} 1\n"));
  EXPECT_EQ(State().last_post_install, "failed: exit status 2: cannot reach the balancer");
}

// Neither hook nor the health command inherits a variable the configuration refers to (the node
// secret's, say) or a proxy variable, which may carry a password; the rest of the updater's
// environment, no_proxy among it, and what each is told stay.
TEST_F(RunnerHooksTest, HooksAndTheHealthCommandDoNotInheritSecrets) {
  const std::string seen = dir_.Join("seen");
  const char* kSecret = "hooksecret-Vb7Nq2";
  const char* kProxyPassword = "proxypw-Rt5Yx9";
  const std::string proxy = std::string("http://updater:") + kProxyPassword + "@127.0.0.1:9";
  const std::pair<const char*, std::string> kEnvironment[] = {
      {"HOOK_TEST_SECRET", kSecret}, {"HOOK_TEST_TOKEN", kSecret}, {"HOOK_TEST_MARK", "inherited"},
      {"http_proxy", proxy},         {"https_proxy", proxy},       {"all_proxy", proxy},
      {"HTTP_PROXY", proxy},         {"HTTPS_PROXY", proxy},       {"ALL_PROXY", proxy},
      {"no_proxy", "127.0.0.1"},
  };
  for (const auto& [name, value] : kEnvironment)
    ::setenv(name, value.c_str(), 1);
  // What the updater's expansion read: the secret's reference, and one in a comment.
  cfg_.raw_text =
      "node:\n  node_id: 7\n  node_secret: \"${HOOK_TEST_SECRET}\"\n# token: $HOOK_TEST_TOKEN\n";
  const auto dump = [&](const char* who) {
    return "{ echo " + std::string(who) + "; env | grep -v -E '^(PWD|SHLVL|_)=' | sort; } >>" +
           seen + "\n";
  };
  cfg_.service.pre_install = Hook("pre.sh", dump("pre_install"));
  cfg_.service.post_install = Hook("post.sh", dump("post_install"));
  cfg_.service.health_command = Hook("probe.sh", dump("health_command"));
  const Status result = Run();
  for (const auto& [name, value] : kEnvironment)
    ::unsetenv(name);
  ASSERT_TRUE(result) << result.error().message();

  const std::string text = ReadFile(seen);
  for (const char* who : {"pre_install\n", "health_command\n", "post_install\n"})
    EXPECT_THAT(text, HasSubstr(who));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kSecret)));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kProxyPassword)));
  for (const char* name : {"HOOK_TEST_SECRET=", "HOOK_TEST_TOKEN=", "http_proxy=", "https_proxy=",
                           "all_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY="}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\n" + std::string(name)))) << name;
  }
  // Each of the three lines of what stays appears once for each program.
  for (const char* kept : {"\nHOOK_TEST_MARK=inherited\n", "\nno_proxy=127.0.0.1\n", "\nPATH="}) {
    size_t count = 0;
    for (size_t at = text.find(kept); at != std::string::npos; at = text.find(kept, at + 1))
      ++count;
    EXPECT_EQ(count, 3u) << kept;
  }
  EXPECT_THAT(text, HasSubstr("\nKOLVO_RESULT=healthy\n"));
  EXPECT_THAT(text, HasSubstr("\nKOLVO_TARGET_VERSION=v2\n"));
}

// A hook that hangs is killed at service.hook_timeout with everything it started, also in a
// session of its own, and the update fails before the backup. One that ends but leaves a process
// behind that holds its standard error open does not hold the cycle up.
TEST_F(RunnerHooksTest, HookTimeLimitAndLeftoverProcesses) {
  const std::string pid_file = dir_.Join("leftover.pid");
  cfg_.service.hook_timeout = "200ms";
  cfg_.service.pre_install = Hook("hang.sh", "setsid sleep 300 &\necho $! >" + pid_file +
                                                 "\necho waiting >&2\nexec sleep 300\n");
  Status result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "pre_install hook failed: signal: killed (service.hook_timeout 200ms passed): waiting");
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_TRUE(Backups().empty());
  pid_t leftover = std::stoi(ReadFile(pid_file));
  EXPECT_TRUE(BackgroundProgram::WaitUntil([&] { return Gone(leftover); }, 5s));
  if (!Gone(leftover)) ::kill(leftover, SIGKILL);

  // Ends at once, its child in a session of its own holding the hook's standard error open.
  std::filesystem::remove(pid_file);
  cfg_.service.hook_timeout = "1h";
  cfg_.service.pre_install =
      Hook("leave.sh", "setsid sleep 300 &\necho $! >" + pid_file + "\necho all set >&2\n");
  result = Run();
  leftover = std::stoi(ReadFile(pid_file));
  const bool still_running = !Gone(leftover);
  ::kill(leftover, SIGKILL);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(still_running);  // the cycle did not wait for it
  EXPECT_EQ(ReadFile(binary_), kNew);
  EXPECT_THAT(State().last_pre_install, StartsWith("passed: exit status 0"));
}

// The bytes installed are the bytes verified: a pre_install that writes to the staged release
// (through its name or another link) or puts another file under its name fails the update
// before the backup, whatever its exit said. The next cycle fetches the release again.
TEST_F(RunnerHooksTest, PreInstallThatChangesTheReleaseFailsBeforeTheBackup) {
  const std::string digest = Sha256Hex(kNew);
  const std::string staged = cfg_.paths.work_dir + "/v2.staging";
  const std::string changed = staged + " was changed after it was verified";
  const std::string replaced = staged + " was replaced after it was verified";
  struct Case {
    const char* name;
    std::string body;
    std::string what;   // the part of the error after the hook's
    const char* ended;  // the hook's own end, as the state file notes it before `what`
  };
  const Case kCases[] = {
      {"appends", "printf x >>\"$KOLVO_STAGED_FILE\"\n", changed, "exit status 0"},
      // Same size, through a second link, the name untouched.
      {"rewrites through a link",
       "ln -f \"$KOLVO_STAGED_FILE\" \"$KOLVO_STAGED_FILE.alias\"\n"
       "printf 'NEW NODE BINARY\\n' 1<>\"$KOLVO_STAGED_FILE.alias\"\n",
       changed, "exit status 0"},
      {"replaces the name",
       "printf 'other binary\\n' >\"$KOLVO_STAGED_FILE.new\"\n"
       "mv \"$KOLVO_STAGED_FILE.new\" \"$KOLVO_STAGED_FILE\"\n",
       replaced, "exit status 0"},
      {"appends and defers", "printf x >>\"$KOLVO_STAGED_FILE\"\necho busy >&2\nexit 75\n", changed,
       "exit status 75: busy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FreshHost();
    const size_t reported_before = panel_.StatusBodies().size();
    cfg_.service.pre_install = Hook("pre.sh", c.body);

    Status result = Run();
    ASSERT_FALSE(result);
    const std::string error = "pre_install hook changed the verified release: " + c.what;
    EXPECT_EQ(result.error().message(), error);
    EXPECT_EQ(ReadFile(binary_), kOld);
    EXPECT_TRUE(Backups().empty());
    EXPECT_FALSE(Exists(dir_.Join("restarts.log")));
    const std::vector<std::string> bodies = panel_.StatusBodies();
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + reported_before, bodies.end()),
              ReportsEndingWith(Body({{"status", "failed"},
                                      {"version", current_},
                                      {"target_version", "v2"},
                                      {"error", error},
                                      {"binary_sha256", digest}})));
    const CycleState state = State();
    EXPECT_EQ(state.last_cycle_reason, "pre_install_failed");
    EXPECT_EQ(state.last_pre_install, "failed: " + std::string(c.ended) + "; " + c.what);
    // Not a deferral either: nothing is kept for the next cycle to take.
    EXPECT_FALSE(ReadHookDeferral(OpenState()));
  }

  // A hook that leaves the release alone: fetched again, verified, and those bytes installed.
  const size_t fetched = releases_.Requests().size();
  cfg_.service.pre_install = Hook("pre.sh", "exit 0\n");
  ASSERT_TRUE(Run());
  EXPECT_EQ(releases_.Requests().size(), fetched + 1);
  EXPECT_EQ(ReadFile(binary_), kNew);
}

// Deferrals of the same release count from the first one; once service.defer_limit has passed
// since then the hook's "not now" is ignored and the status says so.
TEST_F(RunnerHooksTest, DeferLimitEndsTheDeferral) {
  cfg_.service.defer_limit = "1h";
  cfg_.service.pre_install = Hook("pre.sh", "echo busy >&2\nexit 75\n");
  ASSERT_TRUE(Run());
  const std::optional<HookDeferral> first = ReadHookDeferral(OpenState());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "v2");
  EXPECT_EQ(first->sha256, Sha256Hex(kNew));
  ASSERT_TRUE(Run());
  const std::optional<HookDeferral> second = ReadHookDeferral(OpenState());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->since, first->since);
  EXPECT_EQ(State().last_cycle_reason, "deferred_by_hook");
  EXPECT_EQ(ReadFile(binary_), kOld);

  // The first deferral was more than the limit ago: the update goes on.
  const auto long_ago = std::chrono::system_clock::now() - 2h;
  std::filesystem::remove(OpenState().PathOf(kHookDeferralName));
  ASSERT_TRUE(RecordHookDeferral(OpenState(), "v2", Sha256Hex(kNew), long_ago));
  ASSERT_TRUE(Run());
  EXPECT_EQ(ReadFile(binary_), kNew);
  const CycleState state = State();
  EXPECT_EQ(state.last_cycle_reason, "installed");
  EXPECT_EQ(state.last_pre_install,
            "deferred: exit status 75: busy; deferral ignored: service.defer_limit 1h passed "
            "since " +
                FormatUTC(long_ago));
  EXPECT_FALSE(ReadHookDeferral(OpenState()));
}

// A pre_install hook that runs past the end of the update window: the release stays staged for
// the next window, and nothing is backed up, installed or restarted outside this one.
TEST_F(RunnerHooksTest, WindowThatClosesDuringTheHookIsCheckedAgainBeforeTheBackup) {
  using namespace std::chrono;
  cfg_.runtime.update_window = {"* 03:00-04:00"};
  cfg_.runtime.update_window_tz = "UTC";
  const std::string ran = dir_.Join("hook-ran");
  cfg_.service.pre_install = Hook("pre.sh", "touch '" + ran + "'\n");
  const sys_days today = floor<days>(system_clock::now());
  Runner runner(log_.logger(), cfg_);
  // Inside the window until the hook has run, after its end from then on.
  runner.SetClock([&] { return today + (std::filesystem::exists(ran) ? 4h + 1min : 3h + 59min); });
  ASSERT_TRUE(runner.RunOnce(Context::Background()));
  EXPECT_TRUE(std::filesystem::exists(ran));
  EXPECT_EQ(ReadFile(binary_), kOld);
  EXPECT_TRUE(Backups().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("restarts.log")));
  const std::vector<std::string> bodies = panel_.StatusBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("\"status\":\"no_update\""), std::string::npos) << bodies.back();
  EXPECT_NE(bodies.back().find("release v2 is staged"), std::string::npos) << bodies.back();
  EXPECT_EQ(State().last_cycle_reason, "outside_window");
}

}  // namespace
}  // namespace kolvo::updater
