// What `status` prints, byte for byte, for records that between them take every branch of the
// text and the JSON: a host with every section filled, a fresh host that has nothing yet, and the
// states in between (a binary changed by hand, a digest that could not be taken, windows that are
// open, closed or cannot be read).

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/operator/host_status.h"
#include "updater/operator/status_sections.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono;

// 2026-12-17T10:00:00Z plus `minutes`.
SystemTime At(int minutes) {
  return SystemTime(seconds(1'797'501'600) + std::chrono::minutes(minutes));
}

std::string Sha(char c) {
  return std::string(64, c);
}

BinaryStatus ReadableBinary(std::string sha256) {
  return BinaryStatus{
      "/usr/local/bin/kolvo-node", "", 4096, std::move(sha256), "root", "kolvo", 0755, At(-600)};
}

HostStatus Host(BinaryStatus binary, std::string state_dir) {
  HostStatus s;
  s.updater_version = "v0.3.0";
  s.binary = std::move(binary);
  s.state_dir = std::move(state_dir);
  return s;
}

CycleState LastCycle(std::optional<SystemTime> started, SystemTime ended, std::string result,
                     std::string reason) {
  CycleState st;
  st.last_cycle_started = started;
  st.last_cycle_ended = ended;
  st.last_cycle_result = std::move(result);
  st.last_cycle_reason = std::move(reason);
  return st;
}

// Every section there is, each with what makes it longest.
HostStatus FullHost() {
  HostStatus s = Host(ReadableBinary(Sha('a')), "/var/lib/kolvo-node-updater");
  CycleState st = LastCycle(At(-5), At(-2), "failed", "health_failed");
  st.installed_version = "v1.4.2";
  st.installed_sha256 = Sha('a');
  st.installed_at = At(-600);
  st.last_cycle_error =
      "the node did not answer its health check at http://127.0.0.1:9100/health within 30s after "
      "the restart: 503 Service Unavailable";
  st.last_health_wait_at = At(-3);
  st.last_health_probes = 5;
  st.last_health_answer = "503 Service Unavailable";
  st.next_cycle = At(55);
  st.last_pre_install_at = At(-4);
  st.last_pre_install = "passed: exit status 0";
  st.last_post_install_at = At(-3);
  st.last_post_install = "failed: exit status 1: drain incomplete";
  s.state = st;
  s.state_dir_problem = "open /var/lib/kolvo-node-updater: Permission denied";
  s.old_layout_files = {"state.json", "held-releases.json"};
  s.config_problems = ConfigProblems{
      At(-60),
      {"paths.backup_dir: not a directory", "panel.url: \"http://panel\" is not https"},
      At(-60),
      "parse /etc/kolvo-node/updater.yaml: line 3: mapping values are not allowed here",
      At(-30)};
  s.running_pid = 4242;
  s.held = {{"v1.5.0", Sha('b'), At(-2), At(1438), "failed"},
            {"", Sha('c'), At(-120), std::nullopt, "operator"}};
  s.install_record = InstallRecord{"installing", "/usr/local/bin/kolvo-node", "v1.5.0", Sha('b'),
                                   "/var/backups/kolvo-node-20261217T095800Z-v1.4.2"};
  // Open, the next opening (UTC, local), the missed one (UTC, local), the zone, the windows, the
  // error.
  s.update_window = WindowStatus{false,
                                 At(960),
                                 "2026-12-18 03:00 CET",
                                 At(-480),
                                 "2026-12-17 03:00 CET",
                                 "Europe/Berlin",
                                 {"Mon-Fri 02:00-04:00", "Sat 03:00-05:00"},
                                 ""};
  s.staged = StagedRelease{"v1.5.1", Sha('d'), Sha('d'), "https://panel.example/v1.5.1", At(-720)};
  s.backups = {{"kolvo-node-20261217T095800Z-v1.4.2", "v1.4.2", 4000, At(-2), "v1.4.1"},
               {"kolvo-node-20261201T120000Z-v1.4.1", "v1.4.1", 3990, std::nullopt, ""}};
  s.leftovers = {"/var/lib/kolvo-node/backups/.kolvo-node-20261217T095900Z-v1.5.0.tmp"};
  return s;
}

// No binary, a state file that cannot be read, the running cycle not visible, and windows in a
// zone the host cannot tell.
HostStatus FreshHost() {
  HostStatus s = Host({}, "");
  s.binary.path = "/usr/local/bin/kolvo-node";
  s.binary.error = "stat /usr/local/bin/kolvo-node: No such file or directory";
  s.state_error = "read state.json: unexpected end of input";
  s.running_unseen = "/run/kolvo-node-updater: Permission denied";
  s.update_window =
      WindowStatus{false,
                   std::nullopt,
                   "",
                   std::nullopt,
                   "",
                   "",
                   {"* 02:00-04:00"},
                   "runtime.update_window_tz is not set, and the host's zone cannot be told"};
  return s;
}

// A binary changed by hand since a release of unknown version was installed, an operator's hold,
// records that cannot be read, and an open window.
HostStatus DriftedHost() {
  HostStatus s = Host(ReadableBinary(Sha('e')), "/var/lib/kolvo-node-updater");
  s.state = LastCycle(At(-5), At(-4), "no_update", "up_to_date");
  s.state->installed_sha256 = Sha('a');
  // A record of a run before the loading time was kept.
  s.config_problems = ConfigProblems{At(-60), {}, std::nullopt, "", std::nullopt};
  s.held = {{"v1.3.0", Sha('f'), At(-90), std::nullopt, "operator"}};
  s.install_record_error = "read install-record.json: not a regular file";
  s.update_window =
      WindowStatus{true, std::nullopt, "", std::nullopt, "", "UTC", {"* 00:00-23:59"}, ""};
  s.staged_error = "read staged-release.json: unexpected end of input";
  return s;
}

// A binary whose digest could not be taken, a state without an installed release, and a closed
// window with no opening ahead.
HostStatus UndigestedHost() {
  HostStatus s = Host(ReadableBinary(""), "/var/lib/kolvo-node-updater");
  s.binary.error = "open /usr/local/bin/kolvo-node: Permission denied";
  s.state = LastCycle(std::nullopt, At(-4), "skipped", "outside_window");
  s.update_window =
      WindowStatus{false, std::nullopt, "", std::nullopt, "", "", {"Feb 30 02:00-04:00"}, ""};
  s.staged = StagedRelease{"v1.5.1", Sha('d'), "", "https://panel.example/v1.5.1", At(-720)};
  return s;
}

// Today's output for `file`, kept in status_output/ beside this test.
std::string Golden(const std::string& file) {
  return kolvo::testing::ReadFile(KOLVO_SOURCE_DIR "/tests/updater/operator/status_output/" + file);
}

TEST(StatusOutputTest, TextAndJSONStayAsTheyWere) {
  const struct {
    std::string name;
    HostStatus status;
  } hosts[] = {{"full", FullHost()},
               {"fresh", FreshHost()},
               {"drifted", DriftedHost()},
               {"undigested", UndigestedHost()}};
  for (const auto& host : hosts) {
    EXPECT_EQ(HostStatusText(host.status), Golden(host.name + ".txt")) << host.name;
    EXPECT_EQ(HostStatusJSON(host.status), Golden(host.name + ".json")) << host.name;
  }
}

// The JSON keeps the order scripts have read; a key that order does not list yet (a piece of
// information added since) follows the listed ones, in the order of the sections.
TEST(StatusOutputTest, UnlistedJSONKeysFollowTheListedOnes) {
  std::vector<StatusSection> sections(2);
  sections[0].Member("newer", "1").Member("binary", "{}");
  sections[1].Member("newest", "2").Member("updater_version", "\"v\"");
  std::vector<std::string> keys;
  for (const StatusMember& member : JSONMembers(sections))
    keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"updater_version", "binary", "newer", "newest"}));
}

}  // namespace
}  // namespace kolvo::updater
