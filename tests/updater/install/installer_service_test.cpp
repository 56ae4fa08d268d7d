#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "updater/install/installer.h"
#include "updater/install/installer_fixture.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::Exists;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestHttpServer;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// ---- Restart ---------------------------------------------------------------------------------

class RestartTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir.Join(name);
    WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  Status Restart(const Context& ctx = Context::Background()) {
    return Installer(cfg).Restart(ctx, UpdateAction{});
  }

  TempDir dir;
  Config cfg = InstallerConfig(dir);
};

TEST_F(RestartTest, FailuresCarryProcessErrorAndTrimmedOutput) {
  struct Case {
    std::vector<std::string> command;
    std::string error;
    std::string cause;
  };
  const std::vector<Case> kCases = {
      {{Script("unit.sh", "echo unit not found\nexit 5\n")},
       "restart command failed: exit status 5: unit not found",
       "exit status 5"},
      {{Script("quiet.sh", "exit 3\n")},
       "restart command failed: exit status 3: ",
       "exit status 3"},
      {{"sh", "-c", "echo ' out ' ; echo err >&2; kill -TERM $$"},
       "restart command failed: signal: terminated: out \nerr",
       "signal: terminated"},
      {{"kolvo-no-such-restart"},
       "restart command failed: exec: \"kolvo-no-such-restart\": executable file not found in "
       "$PATH: ",
       "exec: \"kolvo-no-such-restart\": executable file not found in $PATH"},
      {{dir.Join("missing.sh")},
       "restart command failed: fork/exec " + dir.Join("missing.sh") +
           ": no such file or directory: ",
       "fork/exec " + dir.Join("missing.sh") + ": no such file or directory"},
      {{"", "restart"}, "restart command failed: exec: no command: ", "exec: no command"},
  };
  for (const Case& c : kCases) {
    cfg.service.restart_command = c.command;
    auto st = Restart();
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), c.cause);
  }
}

TEST_F(RestartTest, SkipRestartRunsNothingAndSuccessDiscardsOutput) {
  const std::string mark = dir.Join("ran");
  cfg.service.restart_command = {"touch", mark};
  cfg.service.skip_restart = true;
  EXPECT_TRUE(Restart());
  EXPECT_FALSE(Exists(mark));

  cfg.service.skip_restart = false;
  EXPECT_TRUE(Restart());
  EXPECT_TRUE(Exists(mark));

  // Elements reach the program untrimmed, one argument each, with no shell in between.
  const std::string out = dir.Join("args");
  cfg.service.restart_command = {Script("args.sh", "printf '[%s]' \"$@\" > " + out + "\n"),
                                 " spaced ", "a;b"};
  EXPECT_TRUE(Restart());
  EXPECT_EQ(ReadFile(out), "[ spaced ][a;b]");
}

TEST_F(RestartTest, DefaultCommandIsSystemctlRestartWithTrimmedName) {
  ASSERT_EQ(::mkdir(dir.Join("path").c_str(), 0755), 0);
  const std::string out = dir.Join("systemctl-args");
  WriteFile(dir.Join("path/systemctl"), "#!/bin/sh\necho \"$@\" >> " + out + "\n", 0755);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (dir.Join("path") + ":" + old_path).c_str(), 1);
  cfg.service.name = " my-node ";
  auto named = Restart();
  cfg.service.name = " ";
  auto unnamed = Restart();
  setenv("PATH", old_path.c_str(), 1);

  EXPECT_TRUE(named);
  EXPECT_TRUE(unnamed);
  EXPECT_EQ(ReadFile(out), "restart my-node\nrestart kolvo-node\n");
}

// Whether a process has ended (a zombie that nobody reaped yet counts as ended).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.substr(paren + 2, 1) == "Z";
}

// A restart that never returns is killed once service.restart_timeout has passed, and with it
// everything it started, also what started a session of its own; without a limit, a stop does
// the same.
TEST_F(RestartTest, TimeLimitOrStopKillsTheWholeCommand) {
  const std::string pid_file = dir.Join("grandchildren.pid");
  cfg.service.restart_command = {
      Script("hang.sh", "sleep 300 &\nfirst=$!\nsetsid sleep 300 &\necho \"$first $!\" >" +
                            pid_file + "\necho hanging\nwait\n")};
  struct Case {
    const char* name;
    const char* limit;
    bool stop;
    const char* error;
  };
  const Case cases[] = {
      {"limit", "200ms", false,
       "restart command failed: signal: killed (service.restart_timeout 200ms passed): hanging"},
      {"stop without limit", "", true, "restart command failed: signal: killed: hanging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    cfg.service.restart_timeout = c.limit;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread stopper([&, cancel = cancel] {
      if (!c.stop) return;
      while (!Exists(pid_file))
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    bool started = false;
    auto st = Installer(cfg).Restart(ctx, UpdateAction{}, &started);
    stopper.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(started);
    std::istringstream pids(ReadFile(pid_file));
    for (pid_t grandchild; pids >> grandchild;) {
      EXPECT_TRUE(BackgroundProgram::WaitUntil([&] { return Gone(grandchild); }, 5s))
          << "pid " << grandchild << " outlived the restart";
      if (!Gone(grandchild)) ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_F(RestartTest, CommandThatCouldNotStartSaysSo) {
  bool started = true;
  cfg.service.restart_command = {dir.Join("missing")};
  EXPECT_FALSE(Installer(cfg).Restart(Context::Background(), UpdateAction{}, &started));
  EXPECT_FALSE(started);
  cfg.service.restart_command = {"true"};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  started = true;
  EXPECT_FALSE(Installer(cfg).Restart(ctx, UpdateAction{}, &started));
  EXPECT_FALSE(started);
  EXPECT_TRUE(Installer(cfg).Restart(Context::Background(), UpdateAction{}, &started));
  EXPECT_TRUE(started);
}

TEST_F(RestartTest, CancelKillsTheCommand) {
  const std::string mark = dir.Join("started");
  cfg.service.restart_command = {
      Script("slow.sh", "echo restarting\ntouch " + mark + "\nexec sleep 30\n")};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (!Exists(mark))
      std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto st = Restart(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restart command failed: signal: killed: restarting");
  EXPECT_EQ(st.error().cause()->message(), "signal: killed");

  // A context that ended before the start runs nothing.
  const std::string never = dir.Join("never");
  cfg.service.restart_command = {"touch", never};
  auto early = Restart(ctx);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "restart command failed: context canceled: ");
  EXPECT_TRUE(early.error().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(Exists(never));
}

// ---- WaitHealthy -----------------------------------------------------------------------------

// A health endpoint that answers from a script of statuses (the last one repeats) and records
// when each probe arrived.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      arrivals.push_back(Clock::now());
      saw_authorization = saw_authorization || req.has_header("Authorization");
      const size_t i = std::min(arrivals.size(), script.size()) - 1;
      res.status = script[i];
      const auto delay = i < delays.size() ? delays[i] : 0ms;
      res.set_content("body that is never read", "text/plain");
      cv.notify_all();
      lock.unlock();
      if (delay > 0ms) std::this_thread::sleep_for(delay);
    });
    server.server().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server.URL("/health"), 301);
    });
    // Healthy, with a body that never ends.
    server.server().Get("/chatty", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        static const std::string kChunk(64 << 10, 'x');
        return sink.write(kChunk.data(), kChunk.size());
      });
    });
    server.Start();
    cfg.service.health_url = server.URL("/health");
  }
  // A probe may still be in its handler after a canceled wait: stop the server (joining its
  // workers) before the members that handler writes are destroyed.
  void TearDown() override { server.Stop(); }

  size_t Probes() {
    std::lock_guard lock(mu);
    return arrivals.size();
  }
  Status Wait(const Context& ctx = Context::Background(), int64_t seconds = 0) {
    UpdateAction action;
    action.health_timeout_seconds = seconds;
    Installer installer(cfg);
    Status st = installer.WaitHealthy(ctx, action);
    seen = installer.TakeHealthWait();
    return st;
  }
  // A health command that answers from a script of exit statuses (the last one repeats), one a
  // run, and appends "probe" to a log at each run.
  std::vector<std::string> CommandAnswering(const std::string& exits) {
    const std::string path = dir.Join("probe.sh");
    WriteFile(path,
              "#!/bin/sh\n"
              "echo probe >>" +
                  log +
                  "\n"
                  "n=$(wc -l <" +
                  log +
                  ")\n"
                  "set -- " +
                  exits +
                  "\n"
                  "while [ $n -gt 1 ] && [ $# -gt 1 ]; do shift; n=$((n-1)); done\n"
                  "echo \"answer $1\"\n"
                  "exit $1\n",
              0755);
    return {path};
  }
  size_t CommandRuns() { return Exists(log) ? Lines(ReadFile(log)) : 0; }
  static size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  TempDir dir;
  Config cfg = InstallerConfig(dir);
  TestHttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> script = {200};
  std::vector<std::chrono::milliseconds> delays;
  std::vector<Clock::time_point> arrivals;
  bool saw_authorization = false;
  std::optional<HealthWait> seen;  // what the last Wait() handed over
  const std::string log = dir.Join("probes.log");
};

TEST_F(HealthTest, SkippedWithoutAnyRequest) {
  cfg.service.skip_health_check = true;
  EXPECT_TRUE(Wait());
  cfg.service.skip_health_check = false;
  cfg.service.health_url = "  ";
  EXPECT_TRUE(Wait());
  EXPECT_EQ(Probes(), 0u);
}

TEST_F(HealthTest, PollsUntilSuccess) {
  script = {503, 503, 200};
  cfg.service.health_interval = "50ms";
  const auto start = Clock::now();
  ASSERT_TRUE(Wait());
  EXPECT_EQ(Probes(), 3u);
  EXPECT_GE(Clock::now() - start, 100ms);  // two ticks after the immediate first probe
  EXPECT_FALSE(saw_authorization);

  // A redirect to a healthy URL counts as healthy.
  script = {200};
  cfg.service.health_url = server.URL("/moved");
  EXPECT_TRUE(Wait());
}

TEST_F(HealthTest, ProbeTakesTheStatusAndNeverReadsTheBody) {
  // Were the endless body read, every probe would run into its one-second limit and the wait
  // would end in a time-out.
  cfg.service.health_url = server.URL("/chatty");
  cfg.panel.timeout = "1s";
  cfg.service.health_timeout = "3s";
  auto st = Wait();
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(HealthTest, SlowProbeDoesNotPileUpTicks) {
  // The first probe spans two ticks: one is taken as soon as it ends, the other is dropped, so
  // the later probes keep to the ticks at 300 and 400 ms.
  script = {503, 503, 503, 200};
  delays = {250ms};
  cfg.service.health_interval = "100ms";
  const auto start = Clock::now();
  ASSERT_TRUE(Wait());
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_GE(arrivals[1] - start, 250ms);
  EXPECT_GE(arrivals[2] - start, 300ms);
  EXPECT_GE(arrivals[3] - start, 400ms);
}

TEST_F(HealthTest, DeadlineFromActionOrConfiguration) {
  TestHttpServer closed;
  closed.Start();
  cfg.service.health_url = closed.URL("/health");
  closed.Stop();  // connections are refused from now on

  struct Case {
    int64_t seconds;
    const char* timeout;
    std::chrono::milliseconds at_least;
  };
  constexpr Case kCases[] = {{1, "1h", 1000ms}, {0, "200ms", 200ms}, {-3, "200ms", 200ms}};
  for (const Case& c : kCases) {
    cfg.service.health_timeout = c.timeout;
    const auto start = Clock::now();
    auto st = Wait(Context::Background(), c.seconds);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st) << c.seconds;
    EXPECT_EQ(st.error().message(), "health check timeout: context deadline exceeded");
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->kind(), ErrorKind::kDeadlineExceeded);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 20s);
  }
}

TEST_F(HealthTest, HugeLengthsDoNotWrapAround) {
  // Far more seconds than the clock can count still means "wait", not "already over".
  script = {503, 200};
  ASSERT_TRUE(Wait(Context::Background(), INT64_MAX));
  EXPECT_EQ(Probes(), 2u);

  // An interval beyond the wait's length: one probe, then the wait runs out.
  script = {503};
  cfg.service.health_interval = "2562047h47m16s";
  auto st = Wait(Context::Background(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check timeout: context deadline exceeded");
  EXPECT_EQ(Probes(), 3u);
}

TEST_F(HealthTest, CancelEndsTheWait) {
  script = {503};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return arrivals.size() >= 2; });
    lock.unlock();
    cancel();
  });
  auto st = Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check timeout: context canceled");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->kind(), ErrorKind::kCanceled);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
}

TEST_F(HealthTest, UnparsableURLFailsAtOnceUnwrapped) {
  cfg.service.health_url = "http://[::1/health";
  cfg.service.health_timeout = "1h";
  const auto start = Clock::now();
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("parse \"http://[::1/health\": "));
  EXPECT_EQ(st.error().cause(), nullptr);
  EXPECT_LT(Clock::now() - start, 20s);
}

// ---- health_command, health_successes, health_grace ------------------------------------------

TEST_F(HealthTest, CommandAloneIsTheProbe) {
  cfg.service.health_url = "";
  cfg.service.health_command = CommandAnswering("0");
  ASSERT_TRUE(Wait());
  EXPECT_EQ(CommandRuns(), 1u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->probes, 1);
  EXPECT_EQ(seen->last_answer, "health_command: exit status 0");

  // Failing throughout: the wait runs out as it does for the URL, and the error and the status
  // show what the command said last.
  std::filesystem::remove(log);
  cfg.service.health_command = CommandAnswering("3");
  cfg.service.health_timeout = "200ms";
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "health check timeout: context deadline exceeded; last probe: health_command: exit "
            "status 3: answer 3");
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_GE(CommandRuns(), 2u);
  EXPECT_EQ(seen->last_answer, "health_command: exit status 3: answer 3");
  EXPECT_EQ(Probes(), 0u);
}

// A command this host cannot start ends the wait at its first probe, however long the wait
// would be, and says that it is the host's: the installer tells it apart from a verdict.
TEST_F(HealthTest, CommandThatCannotStartEndsTheWaitAtOnce) {
  const std::string not_executable = dir.Join("probe-not-executable.sh");
  WriteFile(not_executable, "#!/bin/sh\nexit 0\n", 0644);
  const struct {
    std::string program;
    std::string error;
  } kCases[] = {
      {"kolvo-no-such-probe", "exec: \"kolvo-no-such-probe\": executable file not found in $PATH"},
      {dir.Join("absent.sh"), "fork/exec " + dir.Join("absent.sh") + ": no such file or directory"},
      {not_executable, "fork/exec " + not_executable + ": permission denied"},
  };
  cfg.service.health_timeout = "1h";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    cfg.service.health_command = {c.program, "--check"};
    UpdateAction action;
    Installer installer(cfg);
    Status st = installer.WaitHealthy(Context::Background(), action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "service.health_command could not be started on this host: " + c.error);
    EXPECT_TRUE(installer.health_command_not_started());
    seen = installer.TakeHealthWait();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->probes, 1);
    EXPECT_EQ(seen->last_answer, "HTTP 200; health_command: " + c.error);
  }

  // A command that runs and fails is the release's answer, as before.
  cfg.service.health_command = CommandAnswering("1");
  cfg.service.health_timeout = "200ms";
  Installer installer(cfg);
  ASSERT_FALSE(installer.WaitHealthy(Context::Background(), UpdateAction{}));
  EXPECT_FALSE(installer.health_command_not_started());
}

// Both configured: a probe passes only when both do, and the command is not run when the URL
// has already failed it.
TEST_F(HealthTest, UrlAndCommandMustBothPass) {
  script = {503, 200};
  cfg.service.health_command = CommandAnswering("0");
  ASSERT_TRUE(Wait());
  EXPECT_EQ(Probes(), 2u);
  EXPECT_EQ(CommandRuns(), 1u);
  EXPECT_EQ(seen->last_answer, "HTTP 200; health_command: exit status 0");

  std::filesystem::remove(log);
  script = {200};
  cfg.service.health_command = CommandAnswering("1");
  cfg.service.health_timeout = "200ms";
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "health check timeout: context deadline exceeded; last probe: HTTP 200; "
            "health_command: exit status 1: answer 1");
  EXPECT_EQ(seen->last_answer, "HTTP 200; health_command: exit status 1: answer 1");
}

// A command that hangs is killed at panel.timeout, with what it started (also in a session of
// its own), and the next probe runs: a hung probe never outlasts its limit.
TEST_F(HealthTest, HangingCommandIsKilledAtEachProbesLimit) {
  const std::string pids = dir.Join("pids");
  const std::string hang = dir.Join("hang.sh");
  WriteFile(hang,
            "#!/bin/sh\nsetsid sleep 300 &\necho $! >>" + pids +
                "\necho still starting\nexec sleep 300\n",
            0755);
  cfg.service.health_url = "";
  cfg.service.health_command = {hang};
  cfg.panel.timeout = "100ms";
  cfg.service.health_timeout = "1s";
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "health check timeout: context deadline exceeded; last probe: health_command: "
            "signal: killed (panel.timeout 100ms passed): still starting");
  ASSERT_TRUE(seen);
  // Probes of 100 ms each in a wait of one second.
  EXPECT_GE(seen->probes, 3);
  EXPECT_EQ(seen->last_answer,
            "health_command: signal: killed (panel.timeout 100ms passed): still starting");
  std::istringstream started(ReadFile(pids));
  int count = 0;
  for (pid_t grandchild; started >> grandchild; ++count) {
    EXPECT_TRUE(BackgroundProgram::WaitUntil([&] { return Gone(grandchild); }, 5s))
        << "pid " << grandchild << " outlived its probe";
    if (!Gone(grandchild)) ::kill(grandchild, SIGKILL);
  }
  // The last run may have been cut short before it wrote anything.
  EXPECT_GE(count, seen->probes);
  EXPECT_LE(count, seen->probes + 1);
}

// pass, fail, pass, pass, pass: the verdict needs the last three, whichever probe answers.
TEST_F(HealthTest, SuccessesInARowMakeTheVerdict) {
  cfg.service.health_successes = 3;
  struct Case {
    const char* name;
    std::vector<int> statuses;  // of the URL
    const char* exits;          // of the command; empty: no command
  };
  const Case kCases[] = {
      {"url", {200, 503, 200, 200, 200, 503}, ""},
      {"command", {}, "0 4 0 0 0 4"},
      {"both, the command failing once", {200}, "0 4 0 0 0 4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      arrivals.clear();
    }
    std::filesystem::remove(log);
    script = c.statuses.empty() ? std::vector<int>{200} : c.statuses;
    cfg.service.health_url = c.statuses.empty() ? "" : server.URL("/health");
    cfg.service.health_command.clear();
    if (*c.exits != '\0') cfg.service.health_command = CommandAnswering(c.exits);
    ASSERT_TRUE(Wait());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->probes, 5);
    EXPECT_THAT(seen->last_answer, ::testing::EndsWith(" (3 of 3 in a row)"));
  }

  // Never three in a row: the wait runs out, and the status says how far the count got.
  cfg.service.health_url = server.URL("/health");
  cfg.service.health_command.clear();
  script = {200, 200, 503};
  {
    std::lock_guard lock(mu);
    arrivals.clear();
  }
  cfg.service.health_timeout = "200ms";
  cfg.service.health_interval = "50ms";
  auto st = Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check timeout: context deadline exceeded");
  EXPECT_EQ(seen->last_answer, "HTTP 503");
  script = {503, 200};
  cfg.service.health_successes = 1000;
  {
    std::lock_guard lock(mu);
    arrivals.clear();
  }
  ASSERT_FALSE(Wait());
  EXPECT_THAT(seen->last_answer,
              ::testing::MatchesRegex(R"(HTTP 200 \([0-9]+ of 1000 in a row\))"));
}

// The grace comes before the first probe and is not taken from the health timeout; a stop ends
// it at once, without a probe.
TEST_F(HealthTest, GraceDelaysTheFirstProbe) {
  script = {503, 200};
  cfg.service.health_grace = "300ms";
  cfg.service.health_timeout = "200ms";  // shorter than the grace
  const auto start = Clock::now();
  ASSERT_TRUE(Wait());
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[0] - start, 300ms);
}

TEST_F(HealthTest, StopEndsTheGrace) {
  cfg.service.health_grace = "1h";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto st = Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check timeout: context canceled");
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(Probes(), 0u);
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace kolvo::updater
