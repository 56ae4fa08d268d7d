// The settings for running many nodes, through the built binary: a release that fails here is
// held back, an installed release is not fetched again, and every cycle leaves a metrics file
// that promtool accepts.

#include <signal.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/node_host_fixture.h"
#include "support/background_program.h"
#include "support/http_server.h"

namespace kolvo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class FleetTest : public NodeHostTest {
 protected:
  void UseRuntime(const std::string& runtime_keys) {
    health_timeout_ = "500ms";
    WriteConfig("runtime:\n  metrics_file: \"" + metrics_ + "\"\n" + runtime_keys);
  }

  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const std::string& body : panel_.StatusBodies()) {
      std::smatch m;
      if (std::regex_search(body, m, std::regex(R"re("status":"([a-z_]+)")re"))) {
        out.push_back(m[1]);
      }
    }
    return out;
  }

  // The metrics file after a cycle: promtool accepts it and its last cycle ended with `result`.
  void ExpectMetrics(const std::string& result) {
    ProgramResult check =
        RunProgram({"/bin/sh", "-c", "promtool check metrics < '" + metrics_ + "'"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "");
    const std::string text = ReadFile(metrics_);
    EXPECT_THAT(text,
                HasSubstr("kolvo_node_updater_last_cycle_result{result=\"" + result + "\"} 1\n"))
        << text;
    EXPECT_THAT(text, HasSubstr("kolvo_node_updater_cycles_total{result=\"" + result + "\"} 1\n"))
        << text;
    EXPECT_THAT(
        text, HasSubstr("kolvo_node_updater_build_info{version=\"" + current_version_ + "\"} 1\n"));
  }

  std::string metrics_ = dir_.Join("kolvo_node_updater.prom");
};

TEST_F(FleetTest, FailedReleaseIsHeldUntilItsDigestChanges) {
  UseRuntime("  failed_release_hold: 6h\n");
  const std::string v2 = Release("v2"), v3 = Release("v3", 503);
  InstallAndStart(v2, "v2");
  SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));

  ProgramResult first = RunOnce();
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, "kolvo-node-updater: health check timeout: context deadline exceeded\n");
  EXPECT_EQ(RestartCount(), 3);
  EXPECT_EQ(releases_.Requests().size(), 1u);
  ExpectMetrics("rolled_back");
  EXPECT_THAT(ReadFile(metrics_), HasSubstr("kolvo_node_updater_last_download_size_bytes " +
                                            std::to_string(v3.size()) + "\n"));
  EXPECT_THAT(ReadFile(metrics_),
              HasSubstr("kolvo_node_updater_offered_version_info{version=\"v3\"} 1\n"));

  // A new process is offered the same release: no download, no restart, a report that says why.
  ProgramResult second = RunOnce();
  EXPECT_EQ(second.exit_code, 1);
  const std::string held_error =
      "release v3 \\(sha256 " + Sha256Hex(v3) +
      "\\) failed here at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ; held until "
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \\(runtime.failed_release_hold\\)";
  EXPECT_TRUE(std::regex_match(second.err, std::regex("kolvo-node-updater: " + held_error + "\n")))
      << second.err;
  EXPECT_EQ(releases_.Requests().size(), 1u);
  EXPECT_EQ(RestartCount(), 3);
  EXPECT_EQ(NodeAnswer(), "200 v2");
  ASSERT_FALSE(panel_.StatusBodies().empty());
  const std::string held_report = panel_.StatusBodies().back();
  EXPECT_THAT(held_report,
              ::testing::StartsWith(R"({"status":"failed","version":")" + current_version_ +
                                    R"(","target_version":"v3","error":")"));
  std::smatch reported;
  ASSERT_TRUE(std::regex_search(held_report, reported, std::regex(R"re("error":"([^"]*)"\}$)re")))
      << held_report;
  EXPECT_TRUE(std::regex_match(reported[1].str(), std::regex(held_error))) << held_report;
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"downloading", "verifying", "installing",
                                                  "restarting", "rolled_back", "failed"}));
  ExpectMetrics("failed");

  // The held time: six hours after the first failure.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(second.err, m,
                                std::regex(R"(at \d{4}-\d\d-\d\dT(\d\d):.*until \S+T(\d\d):)")));
  EXPECT_EQ((std::stoi(m[2]) - std::stoi(m[1]) + 24) % 24, 6);

  // A rebuilt v3 (new digest) is tried at once, and held in its turn.
  const std::string v3b = v3 + "# rebuilt\n";
  SetCheckUpdate("v3", releases_.Add("/releases/v3b", v3b), Sha256Hex(v3b));
  ProgramResult rebuilt = RunOnce();
  EXPECT_EQ(rebuilt.exit_code, 1);
  EXPECT_EQ(releases_.Requests().size(), 2u);
  EXPECT_EQ(RestartCount(), 5);
  EXPECT_THAT(RunOnce().err, HasSubstr("release v3 (sha256 " + Sha256Hex(v3b) + ")"));
  EXPECT_EQ(releases_.Requests().size(), 2u);

  // And a new version is tried at once, and installs.
  const std::string v4 = Release("v4");
  SetCheckUpdate("v4", releases_.Add("/releases/v4", v4), Sha256Hex(v4));
  ProgramResult fixed = RunOnce();
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_EQ(NodeAnswer(), "200 v4");
  ExpectMetrics("healthy");
  EXPECT_THAT(ReadFile(metrics_), HasSubstr("kolvo_node_updater_last_install_timestamp_seconds "));
}

TEST_F(FleetTest, HoldEndsAfterItsTime) {
  UseRuntime("  failed_release_hold: 1s\n");
  const std::string v2 = Release("v2"), v3 = Release("v3", 503);
  InstallAndStart(v2, "v2");
  SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));
  ASSERT_EQ(RunOnce().exit_code, 1);
  // The failure was stamped before the process ended: a second later the hold is over.
  std::this_thread::sleep_for(1s);
  ProgramResult again = RunOnce();
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "kolvo-node-updater: health check timeout: context deadline exceeded\n");
  EXPECT_EQ(releases_.Requests().size(), 2u);
  EXPECT_EQ(RestartCount(), 5);
}

// Without the setting, the same failing offer goes round and round: the default is unchanged.
TEST_F(FleetTest, WithoutAHoldEveryOfferIsTried) {
  UseRuntime("");
  const std::string v2 = Release("v2"), v3 = Release("v3", 503);
  InstallAndStart(v2, "v2");
  SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));
  ASSERT_EQ(RunOnce().exit_code, 1);
  ASSERT_EQ(RunOnce().exit_code, 1);
  EXPECT_EQ(releases_.Requests().size(), 2u);
  EXPECT_EQ(RestartCount(), 5);
  EXPECT_FALSE(Exists(dir_.Join("releases.state/held-releases.jsonl")));
}

TEST_F(FleetTest, InstalledReleaseIsNotFetchedAgain) {
  UseRuntime("  skip_installed: true\n");
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v2, "v2");
  const std::string url = releases_.Add("/releases/v2", v2);
  SetCheckUpdate("v2", url, Sha256Hex(v2));

  ProgramResult same = RunOnce();
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "");
  EXPECT_TRUE(releases_.Requests().empty());
  EXPECT_EQ(RestartCount(), 1);
  EXPECT_TRUE(FilesIn(dir_.Join("backups")).empty());
  EXPECT_EQ(panel_.StatusBodies(),
            std::vector<std::string>{
                Body({{"status", "no_update"},
                      {"version", current_version_},
                      {"target_version", "v2"},
                      {"detail", "installed binary already has sha256 " + Sha256Hex(v2)},
                      {"binary_sha256", Sha256Hex(v2)}})});
  ExpectMetrics("no_update");

  // Someone put another binary in place: the next offer installs v2 again.
  WriteFile(binary_, v1, 0755);
  ProgramResult changed = RunOnce();
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_EQ(releases_.Requests().size(), 1u);
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_EQ(RestartCount(), 2);
  ExpectMetrics("healthy");
}

// A writer killed at any moment leaves either the previous complete file or the next one under
// the final name, never a part of one.
TEST_F(FleetTest, KilledWriterNeverLeavesAPartialMetricsFile) {
  UseRuntime("");
  WriteConfig("runtime:\n  poll_interval: 1ms\n  metrics_file: \"" + metrics_ + "\"\n");
  std::mt19937 random(std::random_device{}());
  fs::create_directories(dir_.Join("run"));
  for (int round = 0; round < 8; ++round) {
    BackgroundProgram run({UpdaterBinary(), "run", "-c", config_}, dir_.Join("run"));
    ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return Exists(metrics_); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
    run.Signal(SIGKILL);
    ASSERT_TRUE(run.Wait().has_value());
    const std::string text = ReadFile(metrics_);
    ProgramResult check =
        RunProgram({"/bin/sh", "-c", "promtool check metrics < '" + metrics_ + "'"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_THAT(text, HasSubstr("kolvo_node_updater_cycles_total{result=\"rolled_back\"} "))
        << text;
    // The file runs to its last figure: for `run`, before its first cycle and after every one,
    // what it found wrong with its configuration at its start.
    ASSERT_GE(text.size(), 2u);
    ASSERT_EQ(text.back(), '\n');
    const std::string last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_TRUE(
        std::regex_match(last_line, std::regex("kolvo_node_updater_config_warnings [0-9]+\n")))
        << text;
  }
}

// A release that takes longer than panel.timeout installs within panel.download_timeout, while
// the panel's own calls keep panel.timeout.
TEST_F(FleetTest, SlowReleaseInstallsWithinTheDownloadTimeout) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  InstallAndStart(v1, "v1");
  TestHttpServer slow;
  // The release in 8 pieces, 100 ms apart: 700 ms and more in all.
  slow.server().Get("/v2", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        v2.size(), "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) std::this_thread::sleep_for(100ms);
          const size_t piece = (v2.size() + 7) / 8;
          return sink.write(v2.data() + offset, std::min(piece, v2.size() - offset));
        });
  });
  slow.Start();
  SetCheckUpdate("v2", slow.URL("/v2"), Sha256Hex(v2));
  auto config_with = [&](const std::string& download_keys) {
    WriteConfig();
    std::string text = ReadFile(config_);
    text.replace(text.find("  timeout: 5s\n"), 14, "  timeout: 300ms\n" + download_keys);
    WriteFile(config_, text, 0600);
  };

  config_with("");
  ProgramResult limited = RunOnce();
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_EQ(limited.err, "kolvo-node-updater: Get \"" + slow.URL("/v2") +
                             "\": timeout of 300ms exceeded while reading body\n");
  EXPECT_EQ(ReadFile(binary_), v1);

  config_with("  download_timeout: 30s\n  download_stall: 5s\n");
  ProgramResult installed = RunOnce();
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(ReadFile(binary_), v2);
  EXPECT_TRUE(WaitForNode("v2"));

  // A panel slower than panel.timeout still fails the check, whatever the download may take.
  TestHttpServer slow_panel;
  slow_panel.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.set_content(R"({"ret":1,"msg":"ok","data":{"action":"none"}})", "application/json");
  });
  slow_panel.Start();
  std::string text = ReadFile(config_);
  text.replace(text.find(panel_.URL()), panel_.URL().size(), slow_panel.URL());
  WriteFile(config_, text, 0600);
  ProgramResult slow_check = RunOnce();
  EXPECT_EQ(slow_check.exit_code, 1);
  EXPECT_THAT(slow_check.err, HasSubstr("timeout of 300ms exceeded while awaiting headers"));
}

}  // namespace
}  // namespace kolvo::testing
