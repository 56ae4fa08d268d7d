// Update windows through the built program: outside a window `once` downloads and verifies the
// offer and keeps it; the first cycle inside a window installs it without fetching it again. The
// windows are computed from the real clock (one that is certainly closed now, one that is always
// open), over the same work directory.

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/node_host_fixture.h"
#include "support/background_program.h"
#include "updater/state/held_releases.h"

namespace kolvo::testing {
namespace {

using namespace std::chrono;

class WindowInstallTest : public NodeHostTest {
 protected:
  void SetUp() override {
    NodeHostTest::SetUp();
    // Three days from today, in UTC: closed now, whatever the time of day.
    const sys_days today = floor<days>(system_clock::now());
    const sys_days day = today + days(3);
    static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    closed_window_ = std::string(kNames[weekday(day).c_encoding()]) + " 00:00-00:30";
    opening_ = day;
    metrics_ = dir_.Join("updater.prom");
  }

  void WriteWindowConfig(const std::string& window) {
    WriteConfig("runtime:\n  update_window: ['" + window +
                "']\n  update_window_tz: UTC\n  metrics_file: " + metrics_ + "\n");
  }

  std::vector<std::string> BodiesFrom(size_t first) {
    const std::vector<std::string> all = panel_.StatusBodies();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  }

  std::string closed_window_;
  system_clock::time_point opening_;
  std::string metrics_;
};

TEST_F(WindowInstallTest, StagesOutsideAndInstallsInsideWithoutASecondDownload) {
  InstallAndStart(Release("v1"), "v1");
  const std::string v2 = Release("v2");
  const std::string digest = Sha256Hex(v2);
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), digest);
  const std::string& cur = current_version_;
  const std::string opening = updater::FormatUTC(opening_);
  const std::string staged_body = Body(
      {{"status", "no_update"},
       {"version", cur},
       {"target_version", "v2"},
       {"detail", "release v2 is staged; it will be installed when the update window opens at " +
                      opening + " (" + opening.substr(0, 10) + " 00:00 UTC)"},
       {"binary_sha256", digest}});

  // Outside: downloaded and verified, nothing installed or restarted, no failure.
  WriteWindowConfig(closed_window_);
  ProgramResult outside = RunOnce();
  EXPECT_EQ(outside.exit_code, 0) << outside.err;
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(BodiesFrom(0),
            (std::vector<std::string>{
                Body({{"status", "downloading"}, {"version", cur}, {"target_version", "v2"}}),
                Body({{"status", "verifying"},
                      {"version", cur},
                      {"target_version", "v2"},
                      {"binary_sha256", digest}}),
                staged_body,
            }));
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  EXPECT_EQ(NodeAnswer(), "200 v1");
  EXPECT_EQ(RestartCount(), 1);
  EXPECT_TRUE(FilesIn(dir_.Join("backups")).empty());
  EXPECT_EQ(ReadFile(dir_.Join("releases/v2.staging")), v2);
  EXPECT_EQ(releases_.Requests().size(), 1u);

  ProgramResult status = RunProgram({UpdaterBinary(), "status", "-c", config_});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("no_update (outside_window)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("update window   closed; opens " + opening + " (" +
                            opening.substr(0, 10) + " 00:00 UTC)"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("staged          v2 (" + digest.substr(0, 12) + ") since "),
            std::string::npos)
      << status.out;
  const std::string metrics = ReadFile(metrics_);
  EXPECT_NE(metrics.find("kolvo_node_updater_update_window_open 0\n"), std::string::npos);
  EXPECT_NE(
      metrics.find("kolvo_node_updater_update_window_next_opening_timestamp_seconds " +
                   std::to_string(duration_cast<seconds>(opening_.time_since_epoch()).count()) +
                   ".000\n"),
      std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("kolvo_node_updater_last_cycle_reason{reason=\"outside_window\"} 1\n"),
            std::string::npos);

  // Outside again: the staged file is checked again, not fetched again.
  size_t seen = panel_.StatusBodies().size();
  ProgramResult again = RunOnce();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(BodiesFrom(seen), (std::vector<std::string>{
                                  Body({{"status", "verifying"},
                                        {"version", cur},
                                        {"target_version", "v2"},
                                        {"binary_sha256", digest}}),
                                  staged_body,
                              }));
  EXPECT_EQ(releases_.Requests().size(), 1u);

  // Inside: installed from the staged file.
  WriteWindowConfig("* 00:00-24:00");
  seen = panel_.StatusBodies().size();
  ProgramResult inside = RunOnce();
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_EQ(LogLines(inside.out),
            std::vector<std::string>{"level=INFO msg=\"kolvo-node update installed\" version=v2 "
                                     "sha256=" +
                                     digest});
  EXPECT_EQ(BodiesFrom(seen), (std::vector<std::string>{
                                  Body({{"status", "verifying"},
                                        {"version", cur},
                                        {"target_version", "v2"},
                                        {"binary_sha256", digest}}),
                                  Body({{"status", "installing"},
                                        {"version", cur},
                                        {"target_version", "v2"},
                                        {"binary_sha256", digest}}),
                                  Body({{"status", "restarting"},
                                        {"version", cur},
                                        {"target_version", "v2"},
                                        {"previous_version", cur},
                                        {"binary_sha256", digest}}),
                                  Body({{"status", "healthy"},
                                        {"version", "v2"},
                                        {"target_version", "v2"},
                                        {"previous_version", cur},
                                        {"binary_sha256", digest}}),
                              }));
  EXPECT_EQ(releases_.Requests().size(), 1u);
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(NodeAnswer(), "200 v2");
  EXPECT_FALSE(Exists(dir_.Join("releases.state/staged-release.json")));
  EXPECT_NE(ReadFile(metrics_).find("kolvo_node_updater_update_window_open 1\n"),
            std::string::npos);
}

// The file is checked again before it is installed: bytes changed since staging are not
// installed, the release is fetched again.
TEST_F(WindowInstallTest, AStagedFileThatChangedIsFetchedAgain) {
  InstallAndStart(Release("v1"), "v1");
  const std::string v2 = Release("v2");
  const std::string digest = Sha256Hex(v2);
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), digest);

  WriteWindowConfig(closed_window_);
  ProgramResult outside = RunOnce();
  EXPECT_EQ(outside.exit_code, 0) << outside.err;
  ASSERT_EQ(ReadFile(dir_.Join("releases/v2.staging")), v2);
  WriteFile(dir_.Join("releases/v2.staging"), "#!/bin/sh\nexit 1\n", 0755);

  WriteWindowConfig("* 00:00-24:00");
  const size_t seen = panel_.StatusBodies().size();
  ProgramResult inside = RunOnce();
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  const std::vector<std::string> bodies = BodiesFrom(seen);
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(
      bodies.front(),
      Body({{"status", "downloading"}, {"version", current_version_}, {"target_version", "v2"}}));
  EXPECT_EQ(bodies.back().substr(0, 20), "{\"status\":\"healthy\",");
  EXPECT_EQ(releases_.Requests().size(), 2u);
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(NodeAnswer(), "200 v2");
}

// A panel that signs the download URL anew for every check offers the same release each time:
// the staged file is taken by its version and SHA-256, whatever the URL. Only an offer without a
// SHA-256 has nothing but its URL to name its bytes by.
TEST_F(WindowInstallTest, AStagedReleaseIsKnownByItsDigestNotItsSignedURL) {
  const std::string v2 = Release("v2");
  struct Case {
    const char* name;
    std::string sha256;  // as offered
    bool url_changes;
    size_t fetches;  // over three cycles outside the window and one inside
  };
  const Case kCases[] = {
      {"with sha256, new signature each check", Sha256Hex(v2), true, 1},
      {"without sha256, same URL", "", false, 1},
      {"without sha256, new signature each check", "", true, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Join("releases"));
    fs::remove_all(dir_.Join("backups"));
    InstallAndStart(Release("v1"), "v1");
    const std::string url = releases_.Add("/releases/v2", v2);
    const size_t fetched_before = releases_.Requests().size();
    const auto write_config = [&](const std::string& window) {
      WriteConfig("security:\n  require_sha256: false\nruntime:\n  update_window: ['" + window +
                  "']\n  update_window_tz: UTC\n");
    };
    const auto offer = [&](int check) {
      SetCheckUpdate("v2", url + "?sig=" + std::to_string(c.url_changes ? check : 0), c.sha256);
    };

    write_config(closed_window_);
    for (int check = 1; check <= 3; ++check) {
      offer(check);
      ProgramResult outside = RunOnce();
      EXPECT_EQ(outside.exit_code, 0) << outside.err;
    }
    EXPECT_EQ(ReadFile(binary_), Release("v1"));

    write_config("* 00:00-24:00");
    offer(4);
    ProgramResult inside = RunOnce();
    EXPECT_EQ(inside.exit_code, 0) << inside.err;
    EXPECT_EQ(ReadFile(binary_), v2);
    EXPECT_EQ(NodeAnswer(), "200 v2");
    EXPECT_EQ(releases_.Requests().size() - fetched_before, c.fetches);
  }
}

// A FIFO in place of the staged file is refused without waiting for a writer, which would hold
// the cycle and its locks: the release is fetched again and staged as a regular file.
TEST_F(WindowInstallTest, AFifoInPlaceOfTheStagedFileIsRefusedAtOnce) {
  InstallAndStart(Release("v1"), "v1");
  const std::string v2 = Release("v2");
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));
  WriteWindowConfig(closed_window_);
  ASSERT_EQ(RunOnce().exit_code, 0);
  const std::string staged = dir_.Join("releases/v2.staging");
  ASSERT_EQ(::unlink(staged.c_str()), 0);
  ASSERT_EQ(::mkfifo(staged.c_str(), 0644), 0);

  BackgroundProgram once({UpdaterBinary(), "once", "-c", config_}, dir_.path());
  const std::optional<ProgramResult> ended = once.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "once still waits on the FIFO";
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_EQ(releases_.Requests().size(), 2u);
  EXPECT_EQ(ReadFile(staged), v2);
  struct stat st {};
  ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
}

}  // namespace
}  // namespace kolvo::testing
