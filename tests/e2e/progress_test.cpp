// A long download's progress: in run's status line and in `status` while it runs, and for `once`
// on standard error only when that is a terminal.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "e2e/node_host_fixture.h"
#include "e2e/notify_socket.h"
#include "support/background_program.h"
#include "support/flag.h"
#include "support/http_server.h"

namespace kolvo::testing {
namespace {

using namespace std::chrono_literals;

// A release server that sends a few bytes, then one every 50 ms (keeping the last back) until
// `release` is set, then the rest: a download that lasts as long as the test needs it to.
struct PacedRelease {
  explicit PacedRelease(std::string content) : body(std::move(content)) {
    server.server().Get("/v2", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 const size_t left = body.size() - offset;
                                 size_t n = left;
                                 if (offset == 0) {
                                   n = 16;
                                 } else if (!release.WaitFor(50ms)) {
                                   // The last byte waits for the release; without the file
                                   // it goes anyway, for the test to fail on what it checks.
                                   if (left == 1) {
                                     if (release_when) release.Set();
                                     return true;
                                   }
                                   n = 1;
                                   if (release_when && std::filesystem::exists(*release_when))
                                     release.Set();
                                 }
                                 return sink.write(body.data() + offset, n);
                               });
    });
    server.Start();
  }
  ~PacedRelease() {
    release.Set();
    server.Stop();
  }
  std::string URL() const { return server.URL("/v2"); }

  std::string body;
  // Set before the download: the server lets the rest go once this file exists.
  std::optional<std::string> release_when;
  Flag release;
  TestHttpServer server;
};

class ProgressTest : public NodeHostTest {
 protected:
  // The download lasts as long as each test holds it, however slowly this build runs.
  static constexpr const char* kLongDownloads = "  download_timeout: 2m\n";

  void SetUp() override {
    NodeHostTest::SetUp();
    panel_extra_ = kLongDownloads;
    WriteConfig();
  }

  // A release big enough to last 20 s at a byte every 50 ms.
  static std::string SlowRelease() { return Release("v2") + "#" + std::string(400, 'x') + "\n"; }

  std::string ProgressRecord() const { return dir_.Join("releases.state/progress.json"); }

  // `once` with standard error on a terminal (standard output to /dev/null): what it wrote there,
  // and its wait status in `status`.
  std::string OnceInATerminal(int* status) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string slave_name = ptsname(master);
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    termios raw{};
    EXPECT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);  // no "\n" made "\r\n" on the way
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

    const std::string binary = UpdaterBinary();
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      execl(binary.c_str(), binary.c_str(), "once", "-c", config_.c_str(), nullptr);
      _exit(127);
    }
    close(slave);
    std::string err;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has ended and the terminal has no writer
      err.append(buf, static_cast<size_t>(n));
    }
    close(master);
    EXPECT_EQ(waitpid(pid, status, 0), pid);
    return err;
  }

  // "downloading v2: 17 B of 480 B, 19 B/s" for a release of `size` bytes.
  static std::regex ProgressText(size_t size) {
    return std::regex("downloading v2: \\d+ B of " + std::to_string(size) + " B, \\d+ B/s");
  }
};

TEST_F(ProgressTest, RunShowsDownloadProgressInStatusLineAndStatusWhileItRuns) {
  const std::string v2 = SlowRelease();
  PacedRelease paced(v2);
  InstallAndStart(Release("v1"), "v1");
  SetCheckUpdate("v2", paced.URL(), Sha256Hex(v2));
  WriteConfig("runtime:\n  poll_interval: \"1h\"\n");
  NotifySocket notify(dir_.Join("notify"));
  fs::create_directories(dir_.Join("run"));
  BackgroundProgram run({UpdaterBinary(), "run", "-c", config_}, dir_.Join("run"),
                        {{"NOTIFY_SOCKET", notify.path()}});

  const std::regex line("STATUS=" + std::string("downloading v2: \\d+ B of ") +
                        std::to_string(v2.size()) + " B, \\d+ B/s");
  std::vector<std::string> got = notify.ReceiveUntil(
      [&](const std::string& message) { return std::regex_match(message, line); }, 20s);
  ASSERT_TRUE(!got.empty() && std::regex_match(got.back(), line)) << ::testing::PrintToString(got);
  EXPECT_EQ(got[got.size() - 2], "STATUS=downloading v2");

  // `status` sees the same while the download goes on, in both forms.
  ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return Exists(ProgressRecord()); }));
  const ProgramResult text = RunProgram({UpdaterBinary(), "status", "-c", config_});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text.out, m, std::regex("\nprogress +(.*)\n"))) << text.out;
  EXPECT_TRUE(std::regex_search(m.str(1), ProgressText(v2.size()))) << text.out;
  const ProgramResult json = RunProgram({UpdaterBinary(), "status", "-c", config_, "--json"});
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(json.out.c_str()).HasParseError()) << json.out;
  ASSERT_TRUE(doc.HasMember("progress") && doc["progress"].IsObject()) << json.out;
  const rapidjson::Value& progress = doc["progress"];
  EXPECT_STREQ(progress["version"].GetString(), "v2");
  EXPECT_GT(progress["bytes_done"].GetInt64(), 0) << json.out;
  EXPECT_LT(progress["bytes_done"].GetInt64(), static_cast<int64_t>(v2.size())) << json.out;
  EXPECT_EQ(progress["bytes_total"].GetInt64(), static_cast<int64_t>(v2.size()));
  EXPECT_TRUE(progress["bytes_per_second"].IsInt64()) << json.out;
  EXPECT_TRUE(progress["at"].IsString()) << json.out;

  paced.release.Set();
  got = notify.ReceiveUntil("STATUS=waiting 1h; last cycle: healthy v2", 30s);
  ASSERT_EQ(got.back(), "STATUS=waiting 1h; last cycle: healthy v2");
  // The progress goes to the status line only, never to the panel.
  std::vector<std::string> statuses;
  for (const std::string& body : panel_.StatusBodies())
    statuses.push_back(body.substr(11, body.find('"', 11) - 11));
  EXPECT_EQ(statuses, (std::vector<std::string>{"downloading", "verifying", "installing",
                                                "restarting", "healthy"}));
  // Once the download is over, `status` shows no progress and the record is gone.
  EXPECT_FALSE(Exists(ProgressRecord()));
  const ProgramResult after = RunProgram({UpdaterBinary(), "status", "-c", config_, "--json"});
  EXPECT_EQ(after.out.find("progress"), std::string::npos) << after.out;

  run.Signal(SIGTERM);
  std::optional<ProgramResult> result = run.Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0) << result->err;
  EXPECT_EQ(result->err, "");
}

// Scripts read once's output: with standard error not a terminal, a long download adds nothing.
TEST_F(ProgressTest, OnceWritesNoProgressWhenStandardErrorIsNotATerminal) {
  const std::string v2 = SlowRelease();
  PacedRelease paced(v2);
  paced.release_when = ProgressRecord();  // the download did go on for over a second
  InstallAndStart(Release("v1"), "v1");
  SetCheckUpdate("v2", paced.URL(), Sha256Hex(v2));

  const ProgramResult once = RunOnce();
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(once.err, "");
  EXPECT_EQ(LogLines(once.out),
            std::vector<std::string>{"level=INFO msg=\"kolvo-node update installed\" version=v2 "
                                     "sha256=" +
                                     Sha256Hex(v2)});
  EXPECT_TRUE(paced.release.WaitFor(0ms));
  EXPECT_FALSE(Exists(ProgressRecord()));
}

// In a terminal, one line on standard error, rewritten in place and ended once the download ends;
// a resumable download counts the same.
TEST_F(ProgressTest, OnceInATerminalRewritesOneProgressLine) {
  for (const std::string resume : {"", "  download_resume: true\n"}) {
    SCOPED_TRACE(resume);
    panel_extra_ = kLongDownloads + resume;
    WriteConfig();
    const std::string v2 = SlowRelease();
    PacedRelease paced(v2);
    paced.release_when = ProgressRecord();
    InstallAndStart(Release("v1"), "v1");
    SetCheckUpdate("v2", paced.URL(), Sha256Hex(v2));

    int status = 0;
    const std::string err = OnceInATerminal(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    const std::string reading =
        "\rdownloading v2: \\d+ B of " + std::to_string(v2.size()) + " B, \\d+ B/s *";
    EXPECT_TRUE(std::regex_match(err, std::regex("(" + reading + ")+\n")))
        << ::testing::PrintToString(err);
    EXPECT_EQ(ReadFile(binary_), v2);
  }
}

}  // namespace
}  // namespace kolvo::testing
