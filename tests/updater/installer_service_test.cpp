/*
 * Runs the installer's Restart and WaitHealthy against real processes and a local HTTP server, and
 * checks the exact error text and cause each failure carries. RestartTest writes shell scripts
 * into a temporary directory and points the restart command at them. HealthTest serves /health
 * from a list of statuses and records, under a mutex, when each probe arrived. A condition
 * variable wakes threads that wait for a given probe count. Every call builds a new installer from
 * cfg, so a test can change cfg between calls and each call sees the change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "updater/installer.h"
#include "updater/installer_fixture.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;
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
  // Writes an executable sh script with mode 0755 and returns its absolute path, so the path can
  // serve as the first element of a restart command.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir.Join(name);
    WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  // Builds a fresh installer from cfg on every call, so config edits made earlier in a test take
  // effect; the background context never ends.
  Status restart(const Context& ctx = Context::Background()) {
    return NewInstaller(cfg).Restart(ctx, UpdateAction{});
  }

  TempDir dir;
  Config cfg = InstallerConfig(dir);
};

// A failure message is "restart command failed: " plus the cause, ": ", and the combined stdout
// and stderr trimmed only at its ends. For example, " out \nerr\n" becomes "out \nerr", and
// quiet.sh, which prints nothing, ends in ": ". A bare name is looked up in PATH, a path to a
// missing file fails at fork/exec, and an empty first element fails as "no command".
TEST_F(RestartTest, FailuresCarryProcessErrorAndTrimmedOutput) {
  struct Case {
    std::vector<std::string> command;
    std::string error;
    std::string cause;
  };
  const std::vector<Case> kCases = {
      {{script("unit.sh", "echo unit not found\nexit 5\n")},
       "restart command failed: exit status 5: unit not found",
       "exit status 5"},
      {{script("quiet.sh", "exit 3\n")},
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
    cfg.Service.RestartCommand = c.command;
    auto st = restart();
    // Streaming the expected message names the failing case, because the loop gives no other
    // label.
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    // The cause must be present before it is dereferenced on the next line.
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), c.cause);
  }
}

// With SkipRestart the call succeeds and the touch command never runs; with it cleared the command
// runs, and its success returns no output.
TEST_F(RestartTest, SkipRestartRunsNothingAndSuccessDiscardsOutput) {
  const std::string mark = dir.Join("ran");
  cfg.Service.RestartCommand = {"touch", mark};
  cfg.Service.SkipRestart = true;
  EXPECT_TRUE(restart());
  EXPECT_FALSE(Exists(mark));

  cfg.Service.SkipRestart = false;
  EXPECT_TRUE(restart());
  EXPECT_TRUE(Exists(mark));

  // Elements reach the program untrimmed, one argument each, with no shell in between.
  const std::string out = dir.Join("args");
  // The script prints each argument in brackets, so the leading and trailing spaces and the
  // semicolon show that no shell splits or trims the elements.
  cfg.Service.RestartCommand = {script("args.sh", "printf '[%s]' \"$@\" > " + out + "\n"),
                                " spaced ", "a;b"};
  EXPECT_TRUE(restart());
  EXPECT_EQ(ReadFile(out), "[ spaced ][a;b]");
}

// A fake systemctl placed first on PATH appends its arguments to a file. The name " my-node " is
// trimmed, and a blank name falls back to kolvo-node. PATH is restored before any expectation
// runs.
TEST_F(RestartTest, DefaultCommandIsSystemctlRestartWithTrimmedName) {
  ASSERT_EQ(::mkdir(dir.Join("path").c_str(), 0755), 0);
  const std::string out = dir.Join("systemctl-args");
  WriteFile(dir.Join("path/systemctl"), "#!/bin/sh\necho \"$@\" >> " + out + "\n", 0755);
  const std::string oldPath = getenv("PATH");
  setenv("PATH", (dir.Join("path") + ":" + oldPath).c_str(), 1);
  cfg.Service.Name = " my-node ";
  auto named = restart();
  cfg.Service.Name = " ";
  auto unnamed = restart();
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_TRUE(named);
  EXPECT_TRUE(unnamed);
  EXPECT_EQ(ReadFile(out), "restart my-node\nrestart kolvo-node\n");
}

// Cancellation waits until the script has printed and touched its mark, so "restarting" is already
// in the captured output when the kill lands. Because exec replaces the shell with sleep, the kill
// hits the process that is blocking.
TEST_F(RestartTest, CancelKillsTheCommand) {
  const std::string mark = dir.Join("started");
  cfg.Service.RestartCommand = {
      script("slow.sh", "echo restarting\ntouch " + mark + "\nexec sleep 30\n")};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture copies cancel into the lambda, because a structured binding cannot be
  // captured directly before C++20.
  std::thread canceller([&, cancel = cancel] {
    while (!Exists(mark))
      std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto st = restart(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restart command failed: signal: killed: restarting");
  EXPECT_EQ(st.error().cause()->message(), "signal: killed");

  // A context that ended before the start runs nothing.
  const std::string never = dir.Join("never");
  cfg.Service.RestartCommand = {"touch", never};
  // ctx was cancelled above, so this call fails before starting the command. The output part is
  // empty and the error is of kind kCanceled.
  auto early = restart(ctx);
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
  // Each probe records its arrival and answers script[min(count, size) - 1], so the last status
  // repeats; with {503, 200}, the third probe gets 200. The optional delay is slept after
  // unlocking, which holds back the response without blocking probes() or the waiter that
  // notify_all wakes.
  void SetUp() override {
    server.server().Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      arrivals.push_back(Clock::now());
      sawAuthorization = sawAuthorization || req.has_header("Authorization");
      const size_t i = std::min(arrivals.size(), script.size()) - 1;
      res.status = script[i];
      const auto delay = i < delays.size() ? delays[i] : 0ms;
      res.set_content("body that is never read", "text/plain");
      cv.notify_all();
      lock.unlock();
      if (delay > 0ms) std::this_thread::sleep_for(delay);
    });
    // /moved answers with a 301 to /health, so a test can check that a redirect is followed.
    server.server().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server.URL("/health"), 301);
    });
    server.Start();
    cfg.Service.HealthURL = server.URL("/health");
  }

  size_t probes() {
    std::lock_guard lock(mu);
    return arrivals.size();
  }
  // seconds becomes the action's HealthTimeoutSeconds; zero or a negative value leaves the
  // configured HealthTimeout in force.
  Status wait(const Context& ctx = Context::Background(), int64_t seconds = 0) {
    UpdateAction action;
    action.HealthTimeoutSeconds = seconds;
    return NewInstaller(cfg).WaitHealthy(ctx, action);
  }

  TempDir dir;
  Config cfg = InstallerConfig(dir);
  TestHttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> script = {200};
  std::vector<std::chrono::milliseconds> delays;
  std::vector<Clock::time_point> arrivals;
  bool sawAuthorization = false;
};

// Either SkipHealthCheck or a blank HealthURL returns success, and the server sees no probe at
// all.
TEST_F(HealthTest, SkippedWithoutAnyRequest) {
  cfg.Service.SkipHealthCheck = true;
  EXPECT_TRUE(wait());
  cfg.Service.SkipHealthCheck = false;
  cfg.Service.HealthURL = "  ";
  EXPECT_TRUE(wait());
  EXPECT_EQ(probes(), 0u);
}

// Probes land at about 0, 50 and 100 ms, because the first one is sent at once and the next two
// wait one tick each. The last of the three gets 200.
TEST_F(HealthTest, PollsUntilSuccess) {
  script = {503, 503, 200};
  cfg.Service.HealthInterval = "50ms";
  const auto start = Clock::now();
  ASSERT_TRUE(wait());
  EXPECT_EQ(probes(), 3u);
  EXPECT_GE(Clock::now() - start, 100ms);  // two ticks after the immediate first probe
  EXPECT_FALSE(sawAuthorization);

  // A redirect to a healthy URL counts as healthy.
  script = {200};
  cfg.Service.HealthURL = server.URL("/moved");
  EXPECT_TRUE(wait());
}

TEST_F(HealthTest, SlowProbeDoesNotPileUpTicks) {
  // The first probe spans two ticks: one is taken as soon as it ends, the other is dropped, so
  // the later probes keep to the ticks at 300 and 400 ms.
  script = {503, 503, 503, 200};
  delays = {250ms};
  cfg.Service.HealthInterval = "100ms";
  const auto start = Clock::now();
  ASSERT_TRUE(wait());
  // The handler thread writes arrivals, so the test reads them under the same mutex.
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_GE(arrivals[1] - start, 250ms);
  EXPECT_GE(arrivals[2] - start, 300ms);
  EXPECT_GE(arrivals[3] - start, 400ms);
}

// A server that is started and then stopped gives a URL that refuses connections, so every probe
// fails until the deadline. An action value of 1 s overrides the configured 1h, and the 20 s bound
// proves the 1h was not used. The values 0 and -3 fall back to the configured 200ms.
TEST_F(HealthTest, DeadlineFromActionOrConfiguration) {
  TestHttpServer closed;
  closed.Start();
  cfg.Service.HealthURL = closed.URL("/health");
  closed.Stop();  // connections are refused from now on

  struct Case {
    int64_t seconds;
    const char* timeout;
    std::chrono::milliseconds atLeast;
  };
  constexpr Case kCases[] = {{1, "1h", 1000ms}, {0, "200ms", 200ms}, {-3, "200ms", 200ms}};
  for (const Case& c : kCases) {
    cfg.Service.HealthTimeout = c.timeout;
    const auto start = Clock::now();
    auto st = wait(Context::Background(), c.seconds);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st) << c.seconds;
    EXPECT_EQ(st.error().message(), "health check timeout: context deadline exceeded");
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->kind(), ErrorKind::kDeadlineExceeded);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 20s);
  }
}

// INT64_MAX seconds must not overflow into a deadline already in the past; the 503 then 200
// answers give exactly two probes.
TEST_F(HealthTest, HugeLengthsDoNotWrapAround) {
  // Far more seconds than the clock can count still means "wait", not "already over".
  script = {503, 200};
  ASSERT_TRUE(wait(Context::Background(), INT64_MAX));
  EXPECT_EQ(probes(), 2u);

  // An interval beyond the wait's length: one probe, then the wait runs out.
  script = {503};
  cfg.Service.HealthInterval = "2562047h47m16s";
  // With that interval no second tick falls inside the 1 s wait, so one more probe arrives and the
  // count goes from 2 to 3.
  auto st = wait(Context::Background(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check timeout: context deadline exceeded");
  EXPECT_EQ(probes(), 3u);
}

TEST_F(HealthTest, CancelEndsTheWait) {
  script = {503};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The canceller cancels once at least two probes have arrived. The 20 s cap keeps the test from
  // hanging if probes stop, and the predicate covers probes that arrived before the thread began
  // waiting.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return arrivals.size() >= 2; });
    lock.unlock();
    cancel();
  });
  auto st = wait(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check timeout: context canceled");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->kind(), ErrorKind::kCanceled);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
}

// A URL that cannot be parsed fails at once, well within the 1h timeout. Its error is the parse
// error itself, not wrapped in "health check timeout", and it has no cause.
TEST_F(HealthTest, UnparsableURLFailsAtOnceUnwrapped) {
  cfg.Service.HealthURL = "http://[::1/health";
  cfg.Service.HealthTimeout = "1h";
  const auto start = Clock::now();
  auto st = wait();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("parse \"http://[::1/health\": "));
  EXPECT_EQ(st.error().cause(), nullptr);
  EXPECT_LT(Clock::now() - start, 20s);
}

}  // namespace
}  // namespace kolvo::updater
