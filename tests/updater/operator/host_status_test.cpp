// What `status` prints, from real files in a temporary directory: the layout of long values and
// the window a staged release let pass.

#include "updater/operator/host_status.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/state/held_releases.h"
#include "updater/state/staged_release.h"

namespace kolvo::updater {
namespace {

using kolvo::testing::TempDir;
using kolvo::testing::WriteFile;
using namespace std::chrono;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// The value of the entry whose line starts with `label` (padded to column 17), with the lines it
// goes on in joined by spaces; empty when there is none.
std::string Entry(const std::string& text, const std::string& label) {
  const std::vector<std::string> lines = Lines(text);
  std::string value;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(label)) continue;
    value = lines[i].substr(label.size());
    while (++i < lines.size() && lines[i].starts_with(std::string(16, ' ')))
      value += " " + lines[i].substr(16);
    break;
  }
  return value;
}

// A value too long for one line goes on in lines of at most 100 columns from column 17, broken
// only at spaces: every word arrives whole, and only a word longer than a line runs past the edge.
TEST(HostStatusTextTest, LongValuesBreakAtSpacesOnly) {
  const std::string url =
      "https://panel.example/releases/kolvo-node-v2?sig=" + std::string(90, 'a');
  const std::string error =
      "download https://panel.example/releases/kolvo-node-v2: connection refused while the "
      "restart of kolvo-node.service waited for its unit to settle, then " +
      url + " answered 503 Service Unavailable after 3 attempts spread over 1m30s";
  HostStatus status;
  status.updater_version = "v1";
  status.binary.path = "/usr/local/bin/kolvo-node";
  status.binary.sha256 = std::string(64, 'a');
  status.binary.owner = status.binary.group = "root";
  status.binary.mode = 0755;
  status.binary.modified = system_clock::time_point(seconds(1'700'000'000));
  CycleState state;
  state.last_cycle_ended = system_clock::time_point(seconds(1'800'000'000));
  state.last_cycle_result = "failed";
  state.last_cycle_reason = "download_failed";
  state.last_cycle_error = error;
  status.state = state;

  const std::string text = HostStatusText(status);
  EXPECT_EQ(Words(Entry(text, "  error         ")), Words(error)) << text;
  for (const std::string& line : Lines(text)) {
    EXPECT_NE(line.back(), ' ') << line;
    // Continued values start at column 17, never with a space of the text.
    if (line.starts_with(std::string(16, ' '))) {
      EXPECT_NE(line[16], ' ') << line;
    }
    if (line.size() > 100) {
      EXPECT_EQ(line.substr(16), url) << "only a word longer than a line runs past the edge";
    }
  }
}

class HostStatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"work", "backups"})
      std::filesystem::create_directory(dir_.Join(sub));
    WriteFile(dir_.Join("kolvo-node"), "#!/bin/sh\n", 0755);
    config_.paths.current_binary = dir_.Join("kolvo-node");
    config_.paths.work_dir = dir_.Join("work");
    config_.paths.state_dir = dir_.Join("work.state");
    config_.paths.backup_dir = dir_.Join("backups");
    config_.runtime.update_window_tz = "UTC";
  }

  TempDir dir_;
  Config config_;
};

// A window that opened after the release was staged and closed without a cycle installing it: the
// host woke too late (or was down), and status says that the release waits for the next one.
TEST_F(HostStatusWindowTest, AWindowThatPassedWhileAReleaseWaitedIsShown) {
  const auto now = system_clock::now();
  // Opened two hours ago, closed half an hour later: daily, in UTC.
  const sys_time<minutes> opened = floor<minutes>(now - 2h);
  const auto clock = [](sys_time<minutes> t) {
    const minutes of_day = t - floor<days>(t);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(of_day / 60min),
                  static_cast<int>(of_day % 60min / 1min));
    return std::string(text);
  };
  config_.runtime.update_window = {"* " + clock(opened) + "-" + clock(opened + 30min)};

  StagedRelease staged{"v2", std::string(64, 'b'), "", "http://127.0.0.1:9/v2", now - 3h};
  ASSERT_TRUE(WriteStagedRelease(*StateDir::Open(config_.paths.state_dir), staged));
  HostStatus status = GatherHostStatus(config_);
  ASSERT_TRUE(status.update_window.has_value());
  EXPECT_FALSE(status.update_window->open);
  ASSERT_TRUE(status.update_window->missed.has_value());
  EXPECT_EQ(*status.update_window->missed, opened);
  const std::string utc = FormatUTC(opened);  // 2026-12-18T03:27:00Z
  const std::string local = utc.substr(0, 10) + " " + utc.substr(11, 5) + " UTC";
  EXPECT_EQ(Entry(HostStatusText(status), "  missed        "),
            "the window that opened " + utc + " (" + local +
                ") closed before a cycle could install it: it waits for the "
                "next opening");
  EXPECT_NE(HostStatusJSON(status).find("\"missed_opening\":\"" + FormatUTC(opened) + "\""),
            std::string::npos);

  // Staged after that window: nothing was missed yet.
  staged.staged_at = now - 1h;
  ASSERT_TRUE(WriteStagedRelease(*StateDir::Open(config_.paths.state_dir), staged));
  status = GatherHostStatus(config_);
  ASSERT_TRUE(status.update_window.has_value());
  EXPECT_FALSE(status.update_window->missed.has_value());
  EXPECT_EQ(HostStatusText(status).find("missed"), std::string::npos);
  EXPECT_NE(HostStatusJSON(status).find("\"missed_opening\":null"), std::string::npos);
}

}  // namespace
}  // namespace kolvo::updater
