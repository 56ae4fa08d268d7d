// What `status` prints, byte for byte, for records that between them take every branch of the
// text and the JSON: a host with every section filled, a fresh host that has nothing yet, and the
// states in between (a binary changed by hand, a digest that could not be taken, windows that are
// open, closed or cannot be read).

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/operator/host_status.h"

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
  BinaryStatus b;
  b.path = "/usr/local/bin/kolvo-node";
  b.size = 4096;
  b.sha256 = std::move(sha256);
  b.owner = "root";
  b.group = "kolvo";
  b.mode = 0755;
  b.modified = At(-600);
  return b;
}

// Every section there is, each with what makes it longest.
HostStatus FullHost() {
  HostStatus s;
  s.updater_version = "v0.3.0";
  s.binary = ReadableBinary(Sha('a'));
  CycleState st;
  st.installed_version = "v1.4.2";
  st.installed_sha256 = Sha('a');
  st.installed_at = At(-600);
  st.last_cycle_started = At(-5);
  st.last_cycle_ended = At(-2);
  st.last_cycle_result = "failed";
  st.last_cycle_reason = "health_failed";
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
  s.state_dir = "/var/lib/kolvo-node-updater";
  s.state_dir_problem = "open /var/lib/kolvo-node-updater: Permission denied";
  s.old_layout_files = {"state.json", "held-releases.json"};
  s.config_problems = ConfigProblems{
      At(-60), {"paths.backup_dir: not a directory", "panel.url: \"http://panel\" is not https"}};
  s.running_pid = 4242;
  s.held = {{"v1.5.0", Sha('b'), At(-2), At(1438), "failed"},
            {"", Sha('c'), At(-120), std::nullopt, "operator"}};
  s.install_record = InstallRecord{"installing", "/usr/local/bin/kolvo-node", "v1.5.0", Sha('b'),
                                   "/var/backups/kolvo-node-20261217T095800Z-v1.4.2"};
  WindowStatus w;
  w.next_opening = At(960);
  w.next_opening_local = "2026-12-18 03:00 CET";
  w.missed = At(-480);
  w.missed_local = "2026-12-17 03:00 CET";
  w.zone = "Europe/Berlin";
  w.windows = {"Mon-Fri 02:00-04:00", "Sat 03:00-05:00"};
  s.update_window = w;
  s.staged = StagedRelease{"v1.5.1", Sha('d'), Sha('d'), "https://panel.example/v1.5.1", At(-720)};
  s.backups = {{"kolvo-node-20261217T095800Z-v1.4.2", "v1.4.2", 4000, At(-2)},
               {"kolvo-node-20261201T120000Z-v1.4.1", "v1.4.1", 3990, std::nullopt}};
  return s;
}

// No binary, a state file that cannot be read, the running cycle not visible, and windows in a
// zone the host cannot tell.
HostStatus FreshHost() {
  HostStatus s;
  s.updater_version = "v0.3.0";
  s.binary.path = "/usr/local/bin/kolvo-node";
  s.binary.error = "stat /usr/local/bin/kolvo-node: No such file or directory";
  s.state_error = "read state.json: unexpected end of input";
  s.running_unseen = "/run/kolvo-node-updater: Permission denied";
  WindowStatus w;
  w.error = "runtime.update_window_tz is not set, and the host's zone cannot be told";
  w.windows = {"* 02:00-04:00"};
  s.update_window = w;
  return s;
}

// A binary changed by hand since a release of unknown version was installed, an operator's hold,
// records that cannot be read, and an open window.
HostStatus DriftedHost() {
  HostStatus s;
  s.updater_version = "v0.3.0";
  s.binary = ReadableBinary(Sha('e'));
  CycleState st;
  st.installed_sha256 = Sha('a');
  st.last_cycle_started = At(-5);
  st.last_cycle_ended = At(-4);
  st.last_cycle_result = "no_update";
  st.last_cycle_reason = "up_to_date";
  s.state = st;
  s.state_dir = "/var/lib/kolvo-node-updater";
  s.config_problems = ConfigProblems{At(-60), {}};
  s.held = {{"v1.3.0", Sha('f'), At(-90), std::nullopt, "operator"}};
  s.install_record_error = "read install-record.json: not a regular file";
  WindowStatus w;
  w.open = true;
  w.zone = "UTC";
  w.windows = {"* 00:00-23:59"};
  s.update_window = w;
  s.staged_error = "read staged-release.json: unexpected end of input";
  return s;
}

// A binary whose digest could not be taken, a state without an installed release, and a closed
// window with no opening ahead.
HostStatus UndigestedHost() {
  HostStatus s;
  s.updater_version = "v0.3.0";
  s.binary = ReadableBinary("");
  s.binary.error = "open /usr/local/bin/kolvo-node: Permission denied";
  CycleState st;
  st.last_cycle_ended = At(-4);
  st.last_cycle_result = "skipped";
  st.last_cycle_reason = "outside_window";
  s.state = st;
  s.state_dir = "/var/lib/kolvo-node-updater";
  WindowStatus w;
  w.windows = {"Feb 30 02:00-04:00"};
  s.update_window = w;
  s.staged = StagedRelease{"v1.5.1", Sha('d'), "", "https://panel.example/v1.5.1", At(-720)};
  return s;
}

// Today's output of each record, as an operator and a script have seen it.
struct Golden {
  const char* name;
  HostStatus status;
  std::string text;
  std::string json;
};

std::vector<Golden> Goldens() {
  std::vector<Golden> goldens;
  goldens.push_back({"full", FullHost(),
                     R"golden(updater         v0.3.0
binary          /usr/local/bin/kolvo-node
  file          4096 bytes, root:kolvo 0755, modified 2026-12-17T00:00:00Z
  sha256        aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
  installed     v1.4.2 at 2026-12-17T00:00:00Z (the binary is that release)
state dir       /var/lib/kolvo-node-updater
  error         open /var/lib/kolvo-node-updater: Permission denied
  old layout    2 file(s) in paths.work_dir, moved here by the next cycle:
                  state.json
                  held-releases.json
last cycle      2026-12-17T09:58:00Z  failed (health_failed)
  error         the node did not answer its health check at http://127.0.0.1:9100/health within 30s
                after the restart: 503 Service Unavailable
health wait     2026-12-17T09:57:00Z  5 probe(s), the last: 503 Service Unavailable
configuration   2 problem(s) found by run at 2026-12-17T09:00:00Z (kolvo-node-updater check-config)
                  paths.backup_dir: not a directory
                  panel.url: "http://panel" is not https
pre_install     2026-12-17T09:56:00Z  passed: exit status 0
post_install    2026-12-17T09:57:00Z  failed: exit status 1: drain incomplete
running now     a cycle, in pid 4242
next cycle      2026-12-17T10:55:00Z
held            2 release(s)
  v1.5.0        bbbbbbbbbbbb  since 2026-12-17T09:58:00Z  until 2026-12-18T09:58:00Z  failed
  (any version) cccccccccccc  since 2026-12-17T08:00:00Z  until unhold
                cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc  operator
install record  installing v1.5.0 (unfinished: the next cycle finishes it)
update window   closed; opens 2026-12-18T02:00:00Z (2026-12-18 03:00 CET)
  windows       Mon-Fri 02:00-04:00, Sat 03:00-05:00 (Europe/Berlin)
staged          v1.5.1 (dddddddddddd) since 2026-12-16T22:00:00Z: installed by the first cycle in a
                window
  missed        the window that opened 2026-12-17T02:00:00Z (2026-12-17 03:00 CET) closed before a
                cycle could install it: it waits for the next opening
backups         2, newest first
  kolvo-node-20261217T095800Z-v1.4.2 4000 bytes, replaced by v1.4.2
  kolvo-node-20261201T120000Z-v1.4.1 3990 bytes, replaced by v1.4.1
)golden",
                     R"golden({
  "updater_version": "v0.3.0",
  "binary": {"path":"/usr/local/bin/kolvo-node","error":"","size":4096,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","owner":"root","group":"kolvo","mode":"0755","modified":"2026-12-17T00:00:00Z","matches_installed":true},
  "installed": {"version":"v1.4.2","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","at":"2026-12-17T00:00:00Z"},
  "last_cycle": {"started":"2026-12-17T09:55:00Z","ended":"2026-12-17T09:58:00Z","result":"failed","reason":"health_failed","error":"the node did not answer its health check at http://127.0.0.1:9100/health within 30s after the restart: 503 Service Unavailable"},
  "last_health_wait": {"ended":"2026-12-17T09:57:00Z","probes":5,"last_answer":"503 Service Unavailable"},
  "last_pre_install": {"ended":"2026-12-17T09:56:00Z","result":"passed: exit status 0"},
  "last_post_install": {"ended":"2026-12-17T09:57:00Z","result":"failed: exit status 1: drain incomplete"},
  "state_error": "",
  "state_dir": "/var/lib/kolvo-node-updater",
  "state_dir_error": "open /var/lib/kolvo-node-updater: Permission denied",
  "old_layout_files": ["state.json","held-releases.json"],
  "config_problems": {"checked_at":"2026-12-17T09:00:00Z","problems":["paths.backup_dir: not a directory","panel.url: \"http://panel\" is not https"]},
  "running_pid": 4242,
  "running_unseen": "",
  "next_cycle": "2026-12-17T10:55:00Z",
  "held": [{"version":"v1.5.0","sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","since":"2026-12-17T09:58:00Z","until":"2026-12-18T09:58:00Z","why":"failed"},{"version":"","sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","since":"2026-12-17T08:00:00Z","until":null,"why":"operator"}],
  "install_record": {"phase":"installing","target_version":"v1.5.0","sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","backup_path":"/var/backups/kolvo-node-20261217T095800Z-v1.4.2"},
  "install_record_error": "",
  "backups": [{"file":"kolvo-node-20261217T095800Z-v1.4.2","version":"v1.4.2","size":4000,"made":"2026-12-17T09:58:00Z"},{"file":"kolvo-node-20261201T120000Z-v1.4.1","version":"v1.4.1","size":3990,"made":null}],
  "update_window": {"open":false,"next_opening":"2026-12-18T02:00:00Z","missed_opening":"2026-12-17T02:00:00Z","zone":"Europe/Berlin","windows":["Mon-Fri 02:00-04:00","Sat 03:00-05:00"],"error":""},
  "staged_release": {"version":"v1.5.1","sha256":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","staged_at":"2026-12-16T22:00:00Z"},
  "staged_release_error": ""
}
)golden"});
  goldens.push_back({"fresh", FreshHost(),
                     R"golden(updater         v0.3.0
binary          /usr/local/bin/kolvo-node
  error         stat /usr/local/bin/kolvo-node: No such file or directory
  installed     unknown: no release installed by this updater on record
state           read state.json: unexpected end of input (the next cycle rewrites it)
last cycle      none on record
running now     unknown: /run/kolvo-node-updater: Permission denied
held            nothing
install record  none
update window   unknown: runtime.update_window_tz is not set, and the host's zone cannot be told
  windows       * 02:00-04:00
backups         none
)golden",
                     R"golden({
  "updater_version": "v0.3.0",
  "binary": {"path":"/usr/local/bin/kolvo-node","error":"stat /usr/local/bin/kolvo-node: No such file or directory","matches_installed":null},
  "installed": null,
  "last_cycle": null,
  "last_health_wait": null,
  "last_pre_install": null,
  "last_post_install": null,
  "state_error": "read state.json: unexpected end of input",
  "state_dir": "",
  "state_dir_error": "",
  "old_layout_files": [],
  "config_problems": null,
  "running_pid": null,
  "running_unseen": "/run/kolvo-node-updater: Permission denied",
  "next_cycle": null,
  "held": [],
  "install_record": null,
  "install_record_error": "",
  "backups": [],
  "update_window": {"open":false,"next_opening":null,"missed_opening":null,"zone":"","windows":["* 02:00-04:00"],"error":"runtime.update_window_tz is not set, and the host's zone cannot be told"},
  "staged_release": null,
  "staged_release_error": ""
}
)golden"});
  goldens.push_back({"drifted", DriftedHost(),
                     R"golden(updater         v0.3.0
binary          /usr/local/bin/kolvo-node
  file          4096 bytes, root:kolvo 0755, modified 2026-12-17T00:00:00Z
  sha256        eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee
  installed     ? at  (the binary changed since: was aaaaaaaaaaaa)
state dir       /var/lib/kolvo-node-updater
last cycle      2026-12-17T09:56:00Z  no_update (up_to_date)
running now     no cycle
held            1 release(s)
  v1.3.0        ffffffffffff  since 2026-12-17T08:30:00Z  until unhold v1.3.0  operator
install record  read install-record.json: not a regular file
update window   open
  windows       * 00:00-23:59 (UTC)
staged          read staged-release.json: unexpected end of input
backups         none
)golden",
                     R"golden({
  "updater_version": "v0.3.0",
  "binary": {"path":"/usr/local/bin/kolvo-node","error":"","size":4096,"sha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","owner":"root","group":"kolvo","mode":"0755","modified":"2026-12-17T00:00:00Z","matches_installed":false},
  "installed": {"version":"","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","at":null},
  "last_cycle": {"started":"2026-12-17T09:55:00Z","ended":"2026-12-17T09:56:00Z","result":"no_update","reason":"up_to_date","error":""},
  "last_health_wait": null,
  "last_pre_install": null,
  "last_post_install": null,
  "state_error": "",
  "state_dir": "/var/lib/kolvo-node-updater",
  "state_dir_error": "",
  "old_layout_files": [],
  "config_problems": {"checked_at":"2026-12-17T09:00:00Z","problems":[]},
  "running_pid": null,
  "running_unseen": "",
  "next_cycle": null,
  "held": [{"version":"v1.3.0","sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","since":"2026-12-17T08:30:00Z","until":null,"why":"operator"}],
  "install_record": null,
  "install_record_error": "read install-record.json: not a regular file",
  "backups": [],
  "update_window": {"open":true,"next_opening":null,"missed_opening":null,"zone":"UTC","windows":["* 00:00-23:59"],"error":""},
  "staged_release": null,
  "staged_release_error": "read staged-release.json: unexpected end of input"
}
)golden"});
  goldens.push_back({"undigested", UndigestedHost(),
                     R"golden(updater         v0.3.0
binary          /usr/local/bin/kolvo-node
  error         open /usr/local/bin/kolvo-node: Permission denied
  installed     unknown: no release installed by this updater on record
state dir       /var/lib/kolvo-node-updater
last cycle      2026-12-17T09:56:00Z  skipped (outside_window)
running now     no cycle
held            nothing
install record  none
update window   closed
  windows       Feb 30 02:00-04:00
staged          v1.5.1 (dddddddddddd) since 2026-12-16T22:00:00Z: installed by the first cycle in a
                window
backups         none
)golden",
                     R"golden({
  "updater_version": "v0.3.0",
  "binary": {"path":"/usr/local/bin/kolvo-node","error":"open /usr/local/bin/kolvo-node: Permission denied","size":4096,"sha256":"","owner":"root","group":"kolvo","mode":"0755","modified":"2026-12-17T00:00:00Z","matches_installed":null},
  "installed": null,
  "last_cycle": {"started":null,"ended":"2026-12-17T09:56:00Z","result":"skipped","reason":"outside_window","error":""},
  "last_health_wait": null,
  "last_pre_install": null,
  "last_post_install": null,
  "state_error": "",
  "state_dir": "/var/lib/kolvo-node-updater",
  "state_dir_error": "",
  "old_layout_files": [],
  "config_problems": null,
  "running_pid": null,
  "running_unseen": "",
  "next_cycle": null,
  "held": [],
  "install_record": null,
  "install_record_error": "",
  "backups": [],
  "update_window": {"open":false,"next_opening":null,"missed_opening":null,"zone":"","windows":["Feb 30 02:00-04:00"],"error":""},
  "staged_release": {"version":"v1.5.1","sha256":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","staged_at":"2026-12-16T22:00:00Z"},
  "staged_release_error": ""
}
)golden"});
  return goldens;
}

TEST(StatusOutputTest, TextAndJSONStayAsTheyWere) {
  for (const Golden& golden : Goldens()) {
    EXPECT_EQ(HostStatusText(golden.status), golden.text) << golden.name;
    EXPECT_EQ(HostStatusJSON(golden.status), golden.json) << golden.name;
  }
}

}  // namespace
}  // namespace kolvo::updater
