#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/background_program.h"
#include "support/temp_dir.h"

namespace kolvo {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::TempDir;
using testing::WriteFile;

ProcessResult RunNow(const std::vector<std::string>& argv) {
  return RunProcess(Context::Background(), argv);
}

TEST(ProcessTest, CombinedOutputInWritingOrderAndNullStdin) {
  auto r = RunNow({"sh", "-c", "echo one; echo two >&2; cat; echo three"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(ProcessTest, OutputKeepsItsLast64KiBBehindAMarker) {
  // Numbered lines make the kept part checkable byte for byte.
  std::string all;
  for (int i = 1; i <= 200000; ++i)
    all += std::to_string(i) + "\n";
  auto chatty = RunNow({"seq", "1", "200000"});
  ASSERT_TRUE(chatty.status) << chatty.status.error().message();
  EXPECT_EQ(chatty.output, "(earlier output cut)\n" + all.substr(all.size() - 65536));

  struct Case {
    int bytes;
    bool cut;
  };
  for (const Case c : {Case{65536, false}, Case{65537, true}}) {
    auto r = RunNow({"sh", "-c", "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' x"});
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.output, (c.cut ? "(earlier output cut)\n" : "") + std::string(65536, 'x'))
        << c.bytes;
  }
}

TEST(ProcessTest, ChildInheritsOnlyTheStandardDescriptors) {
  const int leaked = ::dup(STDIN_FILENO);  // no close-on-exec flag
  ASSERT_GE(leaked, 3);
  auto r = RunNow({"sh", "-c", "ls /proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // 0, 1, 2, and the descriptor ls opened to read the directory.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

TEST(ProcessTest, ProcessErrorTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
    std::string output;
  };
  const Case kCases[] = {
      {{"sh", "-c", "echo unit not found; exit 5"}, "exit status 5", "unit not found\n"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", ""},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed", ""},
      {{"kolvo-no-such-program"},
       "exec: \"kolvo-no-such-program\": executable file not found in $PATH",
       ""},
      {{"/nonexistent/kolvo-node"},
       "fork/exec /nonexistent/kolvo-node: no such file or directory",
       ""},
      {{""}, "exec: no command", ""},
      {{}, "exec: no command", ""},
  };
  for (const Case& c : kCases) {
    auto r = RunNow(c.argv);
    ASSERT_FALSE(r.status) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(ProcessTest, ContextEndedBeforeStartRunsNothing) {
  TempDir dir;
  const std::string mark = dir.Join("ran");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = RunProcess(ctx, {"touch", mark});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context canceled");
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(Exists(mark));

  auto [expired, cancel2] = Context::WithTimeout(Context::Background(), -1s);
  auto r2 = RunProcess(expired, {"touch", mark});
  ASSERT_FALSE(r2.status);
  EXPECT_EQ(r2.status.error().message(), "context deadline exceeded");
  EXPECT_FALSE(Exists(mark));
}

TEST(ProcessTest, CancelKillsChildAndKeepsItsOutput) {
  TempDir dir;
  const std::string mark = dir.Join("started");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (!Exists(mark))
      std::this_thread::sleep_for(1ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the pipe open after the shell dies: the wait must not hang on it.
  auto r = RunProcess(ctx, {"sh", "-c", "echo started; sleep 30 & touch " + mark + "; wait"});
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ProcessTest, ExitEndsTheWaitWhileABackgroundChildHoldsTheOutput) {
  // A restart script that starts a daemon in the background succeeds at once; the daemon
  // inheriting the output pipe must not hold the wait until it ends (or the deadline passes).
  TempDir dir;
  const std::string pid_file = dir.Join("daemon.pid");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  auto r = RunProcess(ctx, {"sh", "-c", "echo started; sleep 60 & echo $! > " + pid_file});
  const std::string pid = testing::ReadFile(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "started\n");
}

// Standard error apart, the environment with variables set on top, the exit status as a number;
// the wait still ends with the child while a background process holds standard error open.
TEST(ProcessTest, ErrorOutputApartAndEnvironmentOnTop) {
  TempDir dir;
  const std::string pid_file = dir.Join("background.pid");
  ::setenv("KOLVO_PROCESS_TEST_KEPT", "inherited", 1);
  ::setenv("KOLVO_PROCESS_TEST_SET", "old", 1);
  ProcessOptions options;
  options.separate_error_output = true;
  options.environment = {{"KOLVO_PROCESS_TEST_SET", "new value"}, {"KOLVO_PROCESS_TEST_ADDED", ""}};
  auto r = RunProcess(Context::Background(),
                      {"sh", "-c",
                       "echo out; echo err >&2; sleep 60 & echo $! >" + pid_file +
                           "; env | grep ^KOLVO_PROCESS_TEST_ | sort; "
                           "echo last >&2; exit 75"},
                      options);
  ::unsetenv("KOLVO_PROCESS_TEST_KEPT");
  ::unsetenv("KOLVO_PROCESS_TEST_SET");
  const std::string pid = testing::ReadFile(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 75");
  EXPECT_EQ(r.exit_code, 75);
  EXPECT_EQ(r.output,
            "out\nKOLVO_PROCESS_TEST_ADDED=\nKOLVO_PROCESS_TEST_KEPT=inherited\n"
            "KOLVO_PROCESS_TEST_SET=new value\n");
  EXPECT_EQ(r.error_output, "err\nlast\n");

  // Without options: one capture, the inherited environment, and exit codes as they come.
  EXPECT_EQ(RunNow({"true"}).exit_code, 0);
  auto combined = RunNow({"sh", "-c", "echo a; echo b >&2; kill -KILL $$"});
  EXPECT_EQ(combined.output, "a\nb\n");
  EXPECT_EQ(combined.error_output, "");
  EXPECT_EQ(combined.exit_code, -1);
}

// Withheld variables never reach the child, alone or beside variables set on top; one that is
// also set on top is the set value.
TEST(ProcessTest, WithheldVariablesAreNotInherited) {
  ::setenv("KOLVO_PROCESS_TEST_KEPT", "inherited", 1);
  ::setenv("KOLVO_PROCESS_TEST_SECRET", "s3cret", 1);
  ::setenv("KOLVO_PROCESS_TEST_SET", "old", 1);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    const char* want;
  } kCases[] = {
      {"withheld only", {}, "KOLVO_PROCESS_TEST_KEPT=inherited\n"},
      {"and set on top",
       {{"KOLVO_PROCESS_TEST_SET", "new"}},
       "KOLVO_PROCESS_TEST_KEPT=inherited\nKOLVO_PROCESS_TEST_SET=new\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.environment = c.set;
    options.withheld_environment = {"KOLVO_PROCESS_TEST_SECRET", "KOLVO_PROCESS_TEST_SET",
                                    "KOLVO_PROCESS_TEST_NOT_SET"};
    auto r = RunProcess(Context::Background(),
                        {"sh", "-c", "env | grep ^KOLVO_PROCESS_TEST_ | sort"}, options);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.output, c.want);
  }
  ::unsetenv("KOLVO_PROCESS_TEST_KEPT");
  ::unsetenv("KOLVO_PROCESS_TEST_SECRET");
  ::unsetenv("KOLVO_PROCESS_TEST_SET");
}

TEST(ProcessTest, DeadlineKillsChild) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(ctx, {"sleep", "30"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Whether a process has ended (a zombie that nobody reaped yet counts as ended).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.substr(paren + 2, 1) == "Z";
}

// A command given up on takes its whole tree along, also a grandchild in a session of its own
// whose parent still runs; a command that another thread runs meanwhile is none of its business.
TEST(ProcessTest, CancelKillsTheCommandsTreeAndNothingElse) {
  TempDir dir;
  const std::string other_pid = dir.Join("other.pid");
  const std::string deep_pid = dir.Join("deep.pid");
  auto [other_ctx, cancel_other] = Context::WithCancel(Context::Background());
  ProcessResult other;
  std::thread other_thread([&, ctx = other_ctx] {
    other = RunProcess(ctx, {"sh", "-c", "echo $$ >" + other_pid + "; exec sleep 300"});
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (!Exists(deep_pid) || !testing::ReadFile(other_pid).ends_with("\n"))
      std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto r = RunProcess(ctx, {"sh", "-c",
                            "setsid sh -c 'sleep 300 & echo $! >" + deep_pid + ".new; mv " +
                                deep_pid + ".new " + deep_pid + "; wait' & wait"});
  canceller.join();
  const pid_t deep = std::stoi(testing::ReadFile(deep_pid));
  const pid_t bystander = std::stoi(testing::ReadFile(other_pid));
  const bool deep_gone = testing::BackgroundProgram::WaitUntil([&] { return Gone(deep); }, 5s);
  const bool bystander_alive = !Gone(bystander);
  cancel_other();
  other_thread.join();
  if (!deep_gone) ::kill(deep, SIGKILL);

  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_TRUE(deep_gone) << "pid " << deep << " outlived the command";
  EXPECT_TRUE(bystander_alive);
  ASSERT_FALSE(other.status);
  EXPECT_EQ(other.status.error().message(), "signal: killed");
}

TEST(ProcessTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  // grep reads its own status: it is the spawned child itself, no shell in between.
  auto r = RunNow({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(r.output.size(), 50u) << r.output;
  EXPECT_EQ(r.output.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; the C library of
  // the program claims them again at start-up. Every other signal must be at its default.
  const uint64_t ignored = std::stoull(r.output.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u) << r.output;
}

TEST(ProcessTest, LookPathSearchesDirectoriesInOrder) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("b").c_str(), 0755), 0);
  WriteFile(dir.Join("a/tool"), "#!/bin/sh\necho a\n", 0644);  // not executable: skipped
  WriteFile(dir.Join("b/tool"), "#!/bin/sh\necho b \"$@\"\n", 0755);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (dir.Join("a") + ":" + dir.Join("b") + ":" + old_path).c_str(), 1);
  auto found = LookPath("tool");
  auto r = RunNow({"tool", " spaced arg "});
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.Join("b/tool"));
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "b  spaced arg \n");
  EXPECT_EQ(LookPath("./x").value(), "./x");
}

TEST(ProcessTest, SignalDescriptionsAreLowerCase) {
  EXPECT_EQ(SignalDescription(SIGKILL), "killed");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(SIGSEGV), "segmentation fault");
}

}  // namespace
}  // namespace kolvo
