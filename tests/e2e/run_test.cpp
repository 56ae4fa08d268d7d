// `kolvo-node-updater run` as systemd runs it: the built binary, real signals, a test panel, a
// release server, a real node service, and a datagram socket standing in for systemd's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "e2e/node_host_fixture.h"
#include "e2e/notify_socket.h"
#include "support/background_program.h"
#include "support/flag.h"
#include "support/http_server.h"
#include "updater/config/syntax.h"

namespace kolvo::testing {
namespace {

using namespace std::chrono_literals;

// The milliseconds of a log line's time stamp since midnight, for comparing two lines' times.
int64_t LineMillis(const std::string& line) {
  static const std::regex kTime(R"(^time=\d{4}-\d{2}-\d{2}T(\d{2}):(\d{2}):(\d{2})\.(\d{3}))");
  std::smatch m;
  if (!std::regex_search(line, m, kTime)) return -1;
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
         std::stoll(m[4]);
}

std::vector<std::string> RawLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// A release server that sends the first bytes of the body, then stalls until released.
struct StalledRelease {
  StalledRelease() {
    server.server().Get("/v2", [this](const httplib::Request&, httplib::Response& res) {
      requested.Set();
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("0123456789", 10);
                                 release.WaitFor(20s);
                                 return false;
                               });
    });
    server.Start();
  }
  ~StalledRelease() {
    release.Set();
    server.Stop();
  }
  std::string URL() const { return server.URL("/v2"); }

  Flag requested;
  Flag release;
  TestHttpServer server;
};

class RunTest : public NodeHostTest {
 protected:
  void StartRun(const std::string& poll_interval,
                const std::map<std::string, std::string>& env = {}) {
    WriteConfig("runtime:\n  poll_interval: \"" + poll_interval + "\"\n");
    StartRunWithConfig(env);
  }

  // `run` on the configuration written last. Without a node installed, a stand-in binary is
  // there to be backed up, so that `run` finds nothing wrong with the host.
  void StartRunWithConfig(const std::map<std::string, std::string>& env = {}) {
    if (!Exists(binary_)) WriteFile(binary_, "#!/bin/sh\n", 0755);
    fs::create_directories(dir_.Join("run"));
    run_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{UpdaterBinary(), "run", "-c", config_}, dir_.Join("run"), env);
  }

  // The statuses the panel has received so far.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const std::string& body : panel_.StatusBodies()) {
      std::smatch m;
      if (std::regex_search(body, m, std::regex(R"re("status":"([a-z_]+)")re")))
        out.push_back(m[1]);
    }
    return out;
  }

  bool WaitForStatuses(size_t n) {
    return BackgroundProgram::WaitUntil([&] { return panel_.StatusReports().size() >= n; });
  }

  ProgramResult StopWith(int sig) {
    run_->Signal(sig);
    std::optional<ProgramResult> result = run_->Wait();
    EXPECT_TRUE(result.has_value()) << "run did not end after signal " << sig;
    return result.value_or(ProgramResult{});
  }

  std::unique_ptr<BackgroundProgram> run_;
};

TEST_F(RunTest, SigtermWhileWaitingEndsAtOnceWithNothingWritten) {
  StartRun("1h");
  ASSERT_TRUE(WaitForStatuses(1));
  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A cycle with nothing to do writes nothing, and the signal adds nothing either.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(panel_.Checks().size(), 1u);
  EXPECT_EQ(Statuses(), std::vector<std::string>{"no_update"});
}

// One run per installed binary: a second one started by hand beside the service ends at once,
// naming the first; once, status and check-config stay allowed.
TEST_F(RunTest, SecondRunForTheSameBinaryEndsAtOnce) {
  StartRun("1h");
  ASSERT_TRUE(WaitForStatuses(1));
  const size_t checks = panel_.Checks().size();
  const ProgramResult second = RunProgram({UpdaterBinary(), "run", "-c", config_});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "kolvo-node-updater: another kolvo-node-updater run is serving " +
                            (fs::canonical(dir_.Join("bin")) / "kolvo-node").string() + " (pid " +
                            std::to_string(run_->pid()) + ")\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(panel_.Checks().size(), checks);
  // once is refused only while run's cycle itself is under way, which ends in a moment.
  EXPECT_TRUE(BackgroundProgram::WaitUntil([&] { return RunOnce().exit_code == 0; }));
  EXPECT_EQ(RunProgram({UpdaterBinary(), "status", "-c", config_}).exit_code, 0);
  EXPECT_EQ(StopWith(SIGTERM).exit_code, 0);
}

TEST_F(RunTest, OneMillisecondIntervalRunsCycleAfterCycle) {
  StartRun("1ms");
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return panel_.Checks().size() >= 5; }));
  const ProgramResult result = StopWith(SIGINT);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The signal lands in a pause or in a cycle, which it cuts short: one warning at most.
  const std::vector<std::string> lines = LogLines(result.out);
  ASSERT_LE(lines.size(), 1u) << result.out;
  if (!lines.empty()) {
    EXPECT_TRUE(lines[0].starts_with("level=WARN msg=\"update check failed\"")) << lines[0];
    EXPECT_NE(lines[0].find("context canceled"), std::string::npos) << lines[0];
  }
}

TEST_F(RunTest, FailingCyclesAreWarnedAnIntervalApart) {
  panel_.SetCheckReply("unavailable", 503);
  StartRun("300ms");
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return RawLines(run_->Out()).size() >= 2; }));
  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = RawLines(result.out);
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" level=WARN msg=\"update check failed\" error="), std::string::npos)
        << line;
  }
  // Millisecond stamps, cut rather than rounded: 300 ms apart can show as 299.
  EXPECT_GE(LineMillis(lines[1]) - LineMillis(lines[0]), 299) << lines[0] << "\n" << lines[1];
}

TEST_F(RunTest, SigintDuringDownloadFailsTheCycleOnceAndStops) {
  StalledRelease stalled;
  InstallAndStart(Release("v1"), "v1");
  SetCheckUpdate("v2", stalled.URL(), std::string(64, 'a'));
  StartRun("1h");
  ASSERT_TRUE(stalled.requested.WaitFor(15s));

  const ProgramResult result = StopWith(SIGINT);
  stalled.release.Set();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = LogLines(result.out);
  ASSERT_EQ(lines.size(), 1u) << result.out;
  EXPECT_TRUE(lines[0].starts_with("level=WARN msg=\"update check failed\" error=")) << lines[0];
  EXPECT_NE(lines[0].find("context canceled"), std::string::npos) << lines[0];
  EXPECT_EQ(panel_.Checks().size(), 1u);
  // The failed report goes out on the stopped cycle's context, so it is cut short as well.
  EXPECT_EQ(Statuses(), std::vector<std::string>{"downloading"});
  // Nothing was installed, and nothing is left in the work directory: no temporary file, and no
  // record of the updater's own, which lives in the state directory.
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  EXPECT_EQ(NodeAnswer(), "200 v1");
  EXPECT_TRUE(FilesIn(dir_.Join("backups")).empty());
  EXPECT_TRUE(FilesIn(dir_.Join("releases")).empty());
}

// A stop during the health wait must leave the node running the binary on disk: the rollback's
// restart and its report ignore the stop, and further signals while it finishes are absorbed.
TEST_F(RunTest, StopDuringHealthWaitRestoresAndRestartsTheOldRelease) {
  const std::string v1 = Release("v1"), v2 = Release("v2", 503);
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));
  // The signal must land inside the health wait, however slow an instrumented build runs.
  health_timeout_ = "60s";
  StartRun("1h");
  // v2 answering 503 means the restart is done and the health wait is under way.
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return NodeAnswer() == "503 v2"; }));
  WriteFile(dir_.Join("hold-restart"), "");
  run_->Signal(SIGTERM);

  // The rollback's restart runs despite the stop; a second SIGTERM and a SIGINT meanwhile change
  // nothing.
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return fs::exists(dir_.Join("restart-held")); }));
  run_->Signal(SIGTERM);
  run_->Signal(SIGINT);
  fs::remove(dir_.Join("hold-restart"));

  std::optional<ProgramResult> result = run_->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0) << result->err;
  EXPECT_EQ(ReadFile(binary_), v1);
  EXPECT_TRUE(WaitForNode("v1"));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                                  "restarting", "rolled_back"}));
  const std::vector<std::string> lines = LogLines(result->out);
  ASSERT_EQ(lines.size(), 2u) << result->out;
  EXPECT_TRUE(lines[0].starts_with("level=WARN msg=\"kolvo-node update rolled back\"")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("level=WARN msg=\"update check failed\"")) << lines[1];
}

// A stop while the backup is made lets the cycle go on as far as it can without the service: the
// install, a restart that cannot start on the stopped cycle, the restore. The node never left the
// old release, so the rollback does not restart it either.
TEST_F(RunTest, StopDuringBackupRestoresWithoutRestartingTheNode) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));
  std::atomic<pid_t> updater{0};
  // The "installing" report goes out just before the backup is made.
  panel_.OnStatus([&updater](const std::string& body) {
    if (body.find(R"("status":"installing")") == std::string::npos) return;
    for (int i = 0; i < 5000 && updater == 0; ++i)
      std::this_thread::sleep_for(1ms);
    if (updater > 0) kill(updater, SIGTERM);
  });
  StartRun("1h");
  updater = run_->pid();

  std::optional<ProgramResult> result = run_->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0) << result->err;
  EXPECT_EQ(ReadFile(binary_), v1);
  EXPECT_EQ(RestartCount(), 1);  // only the start before the update
  EXPECT_EQ(NodeAnswer(), "200 v1");
  EXPECT_EQ(Statuses(),
            (std::vector<std::string>{"downloading", "verifying", "installing", "rolled_back"}));
  EXPECT_FALSE(Exists(dir_.Join("releases.state/install-record.json")));
}

TEST_F(RunTest, SecondCycleOnTheSameBinaryFailsAtOnceWithoutReport) {
  StalledRelease stalled;
  WriteFile(binary_, Release("v1"), 0755);
  SetCheckUpdate("v2", stalled.URL(), std::string(64, 'a'));
  StartRun("1h");
  ASSERT_TRUE(stalled.requested.WaitFor(15s));
  const size_t checks = panel_.Checks().size(), reports = panel_.StatusReports().size();

  // The service is mid-download: a cycle started by hand stops before it asks the panel.
  const ProgramResult once = RunOnce();
  EXPECT_EQ(once.exit_code, 1);
  EXPECT_EQ(once.out, "");
  EXPECT_EQ(once.err, "kolvo-node-updater: another update cycle is running for " + binary_ +
                          " (pid " + std::to_string(run_->pid()) + ")\n");
  EXPECT_EQ(panel_.Checks().size(), checks);
  EXPECT_EQ(panel_.StatusReports().size(), reports);

  stalled.release.Set();
  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0);
  // Once the service has let go, a cycle by hand runs again.
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  EXPECT_EQ(RunOnce().exit_code, 0);
}

TEST_F(RunTest, TellsSystemdReadyStatusAndStopping) {
  NotifySocket notify(dir_.Join("notify"));
  StartRun("1h", {{"NOTIFY_SOCKET", notify.path()}});
  std::vector<std::string> got =
      notify.ReceiveUntil("STATUS=waiting 1h; last cycle: no_update", 15s);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1", "STATUS=checking", "STATUS=no_update",
                                           "STATUS=waiting 1h; last cycle: no_update"}));
  run_->Signal(SIGTERM);
  got = notify.ReceiveUntil("STOPPING=1", 15s);
  EXPECT_EQ(got.back(), "STOPPING=1");
  std::optional<ProgramResult> result = run_->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
}

// What check-config would find is no reason for run to stop: it runs, and says so in each
// status line, in the metrics file and in `status`, without a log line of its own.
TEST_F(RunTest, ConfigurationProblemsShowInStatusLineMetricsAndStatus) {
  NotifySocket notify(dir_.Join("notify"));
  const std::string metrics = dir_.Join("metrics.prom");
  WriteConfig("runtime:\n  poll_interval: 1h\n  poll_intervall: 5m\n  metrics_file: \"" + metrics +
              "\"\n");
  StartRunWithConfig({{"NOTIFY_SOCKET", notify.path()}});
  const std::string suffix = "; configuration: 1 problem(s), see kolvo-node-updater check-config";
  const std::vector<std::string> got =
      notify.ReceiveUntil("STATUS=waiting 1h; last cycle: no_update" + suffix, 15s);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1", "STATUS=checking" + suffix,
                                           "STATUS=no_update" + suffix,
                                           "STATUS=waiting 1h; last cycle: no_update" + suffix}));
  EXPECT_NE(ReadFile(metrics).find("\nkolvo_node_updater_config_warnings 1\n"), std::string::npos)
      << ReadFile(metrics);

  const ProgramResult status = RunProgram({UpdaterBinary(), "status", "-c", config_});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("configuration   1 problem(s) found by run at "), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("runtime.poll_intervall: unknown key, did you mean "
                            "runtime.poll_interval?\n"),
            std::string::npos)
      << status.out;

  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.find("poll_intervall"), std::string::npos) << result.out;
}

// A mistyped hook or health command is found at run's start, as the restart program is, long
// before a release would run it.
TEST_F(RunTest, MistypedProgramsAreFoundAtTheStart) {
  WriteConfig("  pre_install: [\"kolvo-no-such-hook\"]\n  health_command: [\"" +
              dir_.Join("no-such-probe") + "\"]\nruntime:\n  poll_interval: 1h\n");
  StartRunWithConfig();
  ASSERT_TRUE(WaitForStatuses(1)) << run_->Out();
  const ProgramResult status = RunProgram({UpdaterBinary(), "status", "-c", config_, "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  rapidjson::Document doc;
  doc.Parse(status.out.c_str());
  ASSERT_TRUE(doc.IsObject() && doc["config_problems"].IsObject()) << status.out;
  std::vector<std::string> problems;
  for (const auto& problem : doc["config_problems"]["problems"].GetArray())
    problems.emplace_back(problem.GetString());
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "service.pre_install: exec: \"kolvo-no-such-hook\": executable file not "
                          "found in $PATH",
                          "service.health_command: stat " + dir_.Join("no-such-probe") +
                              ": no such file or directory"}));
  EXPECT_EQ(StopWith(SIGTERM).exit_code, 0);
}

// A configuration edited while run waits is the one its next cycle uses: a window added since is
// kept, and the release offered then is staged rather than installed. Nothing is logged of it;
// the status line says when the configuration was loaded.
TEST_F(RunTest, AnEditedConfigurationIsUsedFromTheNextCycle) {
  NotifySocket notify(dir_.Join("notify"));
  InstallAndStart(Release("v1"), "v1");
  const int restarts = RestartCount();
  StartRun("200ms", {{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(WaitForStatuses(1));

  // Three days from today, in UTC: closed now, whatever the time of day.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                   std::chrono::days(3);
  static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  WriteConfig("runtime:\n  poll_interval: 200ms\n  update_window: ['" +
              std::string(kNames[std::chrono::weekday(day).c_encoding()]) +
              " 00:00-00:30']\n  update_window_tz: UTC\n");
  const std::string v2 = Release("v2");
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] {
    for (const std::string& body : panel_.StatusBodies()) {
      if (body.find("release v2 is staged") != std::string::npos) return true;
    }
    return false;
  })) << run_->Out();
  const std::vector<std::string> got = notify.ReceiveUntil("", 1s);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& m) {
    return std::regex_match(m, std::regex(R"(STATUS=waiting .*; configuration loaded at \S+Z)"));
  })) << ::testing::PrintToString(got);

  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  EXPECT_EQ(RestartCount(), restarts);
  const std::vector<std::string> statuses = Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "installing"), 0);
}

// A file that cannot be used is refused: run goes on with the configuration in force, and says
// so in the status line, the metrics file, `status` and check-config until the file is mended.
TEST_F(RunTest, ARefusedEditKeepsTheConfigurationInForce) {
  NotifySocket notify(dir_.Join("notify"));
  const std::string metrics = dir_.Join("metrics.prom");
  const std::string settings =
      "runtime:\n  poll_interval: 100ms\n  metrics_file: \"" + metrics + "\"\n";
  WriteConfig(settings);
  const std::string in_force = ReadFile(config_);
  StartRunWithConfig({{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(WaitForStatuses(1));
  const auto status = [&] { return RunProgram({UpdaterBinary(), "status", "-c", config_}); };
  EXPECT_EQ(status().out.find("config refused"), std::string::npos);

  const std::regex refused(
      R"(STATUS=.*; configuration file refused at \S+Z, the one loaded at \S+Z is in force, )"
      R"(see kolvo-node-updater check-config)");
  const auto refused_shown = [&] {
    const std::vector<std::string> got = notify.ReceiveUntil("", 50ms);
    return !got.empty() && std::regex_match(got.back(), refused) &&
           ReadFile(metrics).find("\nkolvo_node_updater_config_reload_failed 1\n") !=
               std::string::npos;
  };
  // A file that does not parse: status cannot read it either, and says that instead.
  WriteFile(config_, in_force + "runtime: [\n", 0600);
  ASSERT_TRUE(BackgroundProgram::WaitUntil(refused_shown)) << ReadFile(metrics);
  // The others: status shows why run refused them.
  const struct {
    std::string text;
    std::string why;  // as status begins it
  } kCases[] = {
      {std::regex_replace(in_force, std::regex("100ms"), "soon"),
       "runtime.poll_interval invalid: "},
      // The paths make the line long, and status wraps it at a space: the path may start the
      // next line.
      {std::regex_replace(in_force, std::regex(binary_), dir_.Join("other-node")),
       "paths.current_binary changed from"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    WriteFile(config_, c.text, 0600);
    ProgramResult shown;
    ASSERT_TRUE(BackgroundProgram::WaitUntil([&] {
      shown = status();
      return shown.out.find("\n                  " + c.why) != std::string::npos;
    })) << shown.out;
    EXPECT_NE(shown.out.find("config refused  "), std::string::npos) << shown.out;
    EXPECT_TRUE(refused_shown());
    // Cycles go on, with the configuration in force.
    const size_t checks = panel_.Checks().size();
    ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return panel_.Checks().size() > checks; }));
  }
  // check-config reads the same record, when the file names the state directory.
  const ProgramResult check = RunProgram({UpdaterBinary(), "check-config", "-c", config_});
  EXPECT_NE(check.out.find("note: run refused the file at "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(" and uses the configuration it loaded at "), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(kCases[1].why + " " + binary_ + " to " + dir_.Join("other-node") +
                           ", which takes effect only when run restarts"),
            std::string::npos)
      << check.out;

  // The text in force again: the refusal is over.
  WriteFile(config_, in_force, 0600);
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] {
    return ReadFile(metrics).find("\nkolvo_node_updater_config_reload_failed 0\n") !=
           std::string::npos;
  })) << ReadFile(metrics);
  EXPECT_EQ(status().out.find("config refused"), std::string::npos);
  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

// SIGHUP (systemctl reload) loads the file at once, in the middle of a pause, which then goes on
// as the new configuration has it; no cycle starts for it, a second one is no harm, and SIGTERM
// still ends run.
TEST_F(RunTest, SighupReloadsDuringThePause) {
  NotifySocket notify(dir_.Join("notify"));
  StartRun("1h", {{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_EQ(notify.ReceiveUntil("STATUS=waiting 1h; last cycle: no_update", 15s).back(),
            "STATUS=waiting 1h; last cycle: no_update");
  WriteConfig("runtime:\n  poll_interval: 2h\n");
  const std::regex reloaded(R"(STATUS=waiting 2h; last cycle: no_update; configuration loaded )"
                            R"(at \S+Z)");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const size_t before = notify.ReceiveUntil("", 0ms).size();
    run_->Signal(SIGHUP);
    std::vector<std::string> got;
    ASSERT_TRUE(BackgroundProgram::WaitUntil([&] {
      got = notify.ReceiveUntil("", 100ms);
      return got.size() > before;
    }));
    EXPECT_TRUE(std::regex_match(got.back(), reloaded)) << got.back();
  }
  const ProgramResult status = RunProgram({UpdaterBinary(), "status", "-c", config_});
  EXPECT_NE(status.out.find("config loaded   "), std::string::npos) << status.out;
  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(panel_.Checks().size(), 1u);
}

// The configuration is read once: `run` reviews the text it loaded, so a configuration that can
// be read only once (a pipe) still gets it to its first cycle, and is not read again after.
TEST_F(RunTest, ConfigurationIsReadOnce) {
  WriteConfig("runtime:\n  poll_interval: 1h\n");
  const std::string text = ReadFile(config_);
  fs::remove(config_);
  ASSERT_EQ(::mkfifo(config_.c_str(), 0600), 0);
  StartRunWithConfig();
  {
    const int fd = ::open(config_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  EXPECT_TRUE(WaitForStatuses(1)) << run_->Out();
  EXPECT_EQ(Statuses(), std::vector<std::string>{"no_update"});
  EXPECT_EQ(StopWith(SIGTERM).exit_code, 0);
}

TEST_F(RunTest, IntervalThatIsNotPositiveBecomesOneMinute) {
  struct Case {
    const char* configured;
    const char* waiting;
  };
  constexpr Case kCases[] = {{"0s", "waiting 1m"},
                             {"-5m", "waiting 1m"},
                             {"1ms", "waiting 1ms"},
                             {"90s", "waiting 1m30s"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.configured);
    const std::string socket = dir_.Join(std::string("notify-") + c.configured);
    NotifySocket notify(socket);
    StartRun(c.configured, {{"NOTIFY_SOCKET", socket}});
    const std::string want = std::string("STATUS=") + c.waiting + "; last cycle: no_update";
    const std::vector<std::string> got = notify.ReceiveUntil(want, 15s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), want);
    EXPECT_EQ(StopWith(SIGTERM).exit_code, 0);
  }
}

// The wait a `run` logged before its first cycle, in milliseconds; -1 when it logged none.
int64_t LoggedFirstWait(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m,
                         std::regex(R"(msg="waiting before the first cycle" wait=(\S+) )"))) {
    return -1;
  }
  const Result<std::chrono::nanoseconds> wait = updater::ParseDurationText(m[1].str());
  return wait ? std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count() : -1;
}

// Nodes started together spread their first checks over the jitter, and each keeps its own
// interval afterwards: the offset is drawn once, not at every pause.
TEST_F(RunTest, JitterDelaysOnlyTheFirstCycle) {
  constexpr auto kInterval = 200ms;
  WriteConfig("runtime:\n  poll_interval: 200ms\n  poll_jitter: 3s\n");
  const std::string config_text = ReadFile(config_);
  struct Node {
    std::string secret;
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<BackgroundProgram> run;
  };
  std::vector<Node> nodes(3);
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    node.secret = "jitter-secret-" + std::to_string(i);
    const std::string dir = dir_.Join("run" + std::to_string(i));
    fs::create_directories(dir);
    std::string text = config_text;
    text.replace(text.find(kSecret), std::string(kSecret).size(), node.secret);
    // Three hosts: a binary and a work directory each, so that no cycle finds another's lock.
    text.replace(text.find(binary_), binary_.size(), dir + "/kolvo-node");
    WriteFile(dir + "/kolvo-node", "#!/bin/sh\n", 0755);
    const std::string work = "/releases\"";
    text.replace(text.find(work), work.size(), "/releases-" + std::to_string(i) + "\"");
    WriteFile(dir + "/updater.yaml", text, 0600);
    node.started = std::chrono::steady_clock::now();
    node.run = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{UpdaterBinary(), "run", "-c", dir + "/updater.yaml"}, dir);
  }
  auto checks_of = [&](const Node& node) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const RecordedRequest& r : panel_.Checks()) {
      if (r.Header("Authorization") == "Bearer " + node.secret) times.push_back(r.received_at);
    }
    return times;
  };
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] {
    for (const Node& node : nodes) {
      if (checks_of(node).size() < 3) return false;
    }
    return true;
  }));

  std::set<int64_t> waits;
  for (const Node& node : nodes) {
    const int64_t wait_ms = LoggedFirstWait(node.run->Out());
    ASSERT_GE(wait_ms, 0) << node.run->Out();
    EXPECT_LT(wait_ms, 3000);
    waits.insert(wait_ms);
    const auto checks = checks_of(node);
    // The first check follows the logged wait, and only it.
    EXPECT_GE(checks[0] - node.started, std::chrono::milliseconds(wait_ms));
    EXPECT_LT(checks[0] - node.started, std::chrono::milliseconds(wait_ms) + 1s);
    for (size_t i = 1; i < 3; ++i) {
      const auto gap = checks[i] - checks[i - 1];
      EXPECT_GE(gap, kInterval);
      // Generous for slow builds; a fresh draw from 3 s at every pause would pass all six gaps
      // of the three nodes about once in 700 runs.
      EXPECT_LT(gap, kInterval + 1s) << "the pause after a cycle is the interval alone";
    }
  }
  // Three draws from 3000 milliseconds that all agree would mean no draw at all.
  EXPECT_GT(waits.size(), 1u);
  for (Node& node : nodes) {
    node.run->Signal(SIGTERM);
    ASSERT_TRUE(node.run->Wait().has_value());
  }
}

TEST_F(RunTest, SigtermDuringTheJitterWaitEndsAtOnce) {
  NotifySocket notify(dir_.Join("notify"));
  WriteConfig("runtime:\n  poll_jitter: 1h\n");
  StartRunWithConfig({{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return LoggedFirstWait(run_->Out()) >= 0; }))
      << run_->Out();
  std::smatch m;
  const std::string out = run_->Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"( wait=(\S+) )")));
  const std::string want =
      "STATUS=waiting " + m[1].str() + " before the first cycle (poll_jitter 1h)";
  EXPECT_EQ(notify.ReceiveUntil(want, 15s), (std::vector<std::string>{"READY=1", want}));

  const ProgramResult result = StopWith(SIGTERM);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(LogLines(result.out).size(), 1u) << result.out;
  EXPECT_TRUE(panel_.Requests().empty());
}

// status says when run's next cycle comes while run waits out its jitter before the first one, and
// a `once` beside run leaves that on record.
TEST_F(RunTest, StatusKnowsTheNextCycleDuringTheFirstWaitAndAfterAOnce) {
  const auto next_cycle = [&] {
    const ProgramResult status = RunProgram({UpdaterBinary(), "status", "-c", config_});
    const size_t at = status.out.find("next cycle      ");
    return at == std::string::npos ? std::string() : status.out.substr(at + 16, 20);
  };
  WriteConfig("runtime:\n  poll_jitter: 1h\n  poll_interval: 1h\n");
  StartRunWithConfig();
  std::string first;
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return !(first = next_cycle()).empty(); }));
  EXPECT_TRUE(panel_.Requests().empty());
  EXPECT_EQ(RunOnce().exit_code, 0);
  EXPECT_EQ(next_cycle(), first);
  EXPECT_EQ(StopWith(SIGTERM).exit_code, 0);
}

}  // namespace
}  // namespace kolvo::testing
