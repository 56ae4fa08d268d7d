#pragma once
// A host with a node service for end-to-end tests: a test panel, a release server and a real node
// service restarted by a script, with the built updater in between.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/descendants.h"
#include "support/free_port.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"

namespace kolvo::testing {

namespace fs = std::filesystem;

inline constexpr int kNodeId = 7;
// Distinctive, so that any copy of it anywhere is found.
inline constexpr const char* kSecret = "nodesecret-Qx7Rv2Lk9WmZ4";

// Who listens on 127.0.0.1:`port` (or any address), as "pid command line" lines, from /proc: what a
// failed wait for the node shows.
inline std::string ListenersOn(int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  std::string out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      for (const std::string& inode : inodes) {
        if (target != "socket:[" + inode + "]") continue;
        std::ifstream cmdline(proc.path() / "cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), {});
        std::replace(command.begin(), command.end(), '\0', ' ');
        out += proc.path().filename().string() + " " + command + "\n";
      }
    }
  }
  return out.empty() ? "nobody\n" : out;
}

inline std::string CurrentUpdaterVersion() {
  ProgramResult r = RunProgram({UpdaterBinary(), "version"});
  std::istringstream words(r.out);
  std::string name, version;
  words >> name >> version;
  return version;
}

// The log lines of `out` with their time stamps checked and cut off.
inline std::vector<std::string> LogLines(const std::string& out) {
  static const std::regex kTime(
      R"(^time=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}) )");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
    lines.push_back(m.empty() ? line : line.substr(static_cast<size_t>(m.length(0))));
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return lines;
}

inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class NodeHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nodes are started in the background by the restart script and outlive it; as a subreaper
    // this process inherits them, so teardown can kill and reap every one.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    current_version_ = CurrentUpdaterVersion();
    ASSERT_FALSE(current_version_.empty());
    node_port_ = FreePort();
    ASSERT_GT(node_port_, 0);
    fs::create_directories(dir_.Join("bin"));
    binary_ = dir_.Join("bin/kolvo-node");
    config_ = dir_.Join("updater.yaml");
    WriteRestartScript();
    WriteConfig();
  }

  // Every node, and whatever a killed updater left running (a restart that would start one more
  // node after the test), goes with the test.
  void TearDown() override {
    std::ifstream pids(dir_.Join("node.pids"));
    pid_t pid;
    while (pids >> pid) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    KillAllDescendants();
  }

  // A release: a small program that runs the test node as `version`; one that answers 503 never
  // becomes healthy.
  static std::string Release(const std::string& version, int health_status = 200) {
    return "#!/bin/sh\n# kolvo-node release " + version + "\nexec '" + TestNodeBinary() +
           "' --version '" + version + "' --health-status " + std::to_string(health_status) +
           " \"$@\"\n";
  }

  // Installs `content` as the node binary and starts it the way the updater will.
  void InstallAndStart(const std::string& content, const std::string& version) {
    WriteFile(binary_, content, 0755);
    ProgramResult started = RunProgram({dir_.Join("restart.sh")});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(WaitForNode(version));
  }

  // Polls the node's health endpoint until `version` answers healthy (bounded, generous). A
  // failure says what answered last, who listens on the port and what the nodes wrote.
  ::testing::AssertionResult WaitForNode(const std::string& version) {
    httplib::Client cli("127.0.0.1", node_port_);
    cli.set_connection_timeout(std::chrono::seconds(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string last = "nothing";
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = cli.Get("/health");
      if (res && res->status == 200 && res->body == version) return ::testing::AssertionSuccess();
      last = res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string log = dir_.Join("node.log");
    return ::testing::AssertionFailure() << "port " << node_port_ << " never answered 200 "
                                         << version << "; last: " << last << "\nlisteners:\n"
                                         << ListenersOn(node_port_) << "node.log:\n"
                                         << (Exists(log) ? ReadFile(log) : "(none)\n");
  }

  // What answers on the node's port right now: "STATUS BODY", or "down".
  std::string NodeAnswer() {
    httplib::Client cli("127.0.0.1", node_port_);
    auto res = cli.Get("/health");
    return res ? std::to_string(res->status) + " " + res->body : "down";
  }

  void SetCheckUpdate(const std::string& version, const std::string& url,
                      const std::string& sha256) {
    panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"update","version":")" + version +
                         R"(","download_url":")" + url + R"(","sha256":")" + sha256 + R"("}})");
  }

  ProgramResult RunOnce() { return RunProgram({UpdaterBinary(), "once", "-c", config_}); }

  int RestartCount() { return CountLines(dir_.Join("restarts.log")); }

  // The node secret may travel only in the panel's Authorization header: not in the output, not
  // in a report, not in any other header, not to the release server, not in any file but the
  // configuration.
  void ExpectSecretConfined(const ProgramResult& run) {
    EXPECT_EQ(run.out.find(kSecret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
    const std::vector<RecordedRequest> requests = panel_.Requests();
    EXPECT_FALSE(requests.empty());
    for (const RecordedRequest& r : requests) {
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kSecret) << r.target;
      EXPECT_EQ(r.target.find(kSecret), std::string::npos) << r.target;
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
      for (const auto& [name, value] : r.headers) {
        if (name == "Authorization") continue;
        EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
      }
    }
    for (const RecordedRequest& r : releases_.Requests()) {
      EXPECT_EQ(r.Header("Authorization"), "") << r.target;
      EXPECT_EQ(r.Header("X-Kolvo-Node-Id"), "") << r.target;
      for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path() == config_) continue;
      EXPECT_EQ(ReadFile(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
  }

  TempDir dir_;
  TestPanel panel_{kNodeId};
  ReleaseServer releases_;
  std::string current_version_;
  int node_port_ = 0;
  std::string binary_;
  std::string config_;
  // service.health_timeout of the configuration WriteConfig writes.
  std::string health_timeout_ = "3s";
  // Further keys of the panel section WriteConfig writes, each line indented by two spaces.
  std::string panel_extra_;
  // The same for the paths section.
  std::string paths_extra_;

  void WriteRestartScript() {
    const std::string d = dir_.path();
    // Stops the running node (it removes its pid file only once its port is closed), then starts
    // the installed binary detached, its output in a file so the updater's capture is not held.
    // A marker file makes the next restart delete the backups first.
    WriteFile(dir_.Join("restart.sh"),
              "#!/bin/sh\n"
              "dir='" +
                  d +
                  "'\n"
                  // One restart at a time, as a service manager does: a restart left running by
                  // an updater that was killed finishes before the next one starts.
                  "exec 9>>\"$dir/restart.lock\"\n"
                  "flock 9\n"
                  // A test that must act while a restart runs creates hold-restart: the script
                  // then says so in restart-held and waits until the file is gone.
                  "if [ -f \"$dir/hold-restart\" ]; then : >\"$dir/restart-held\"; "
                  "while [ -f \"$dir/hold-restart\" ]; do sleep 0.01; done; fi\n"
                  // fail-restart makes every restart fail, with a word on its output.
                  "if [ -f \"$dir/fail-restart\" ]; then echo cannot restart; exit 3; fi\n"
                  "pidfile=\"$dir/node.pid\"\n"
                  "if [ -f \"$dir/drop-backups\" ]; then rm -f \"$dir/drop-backups\" "
                  "\"$dir\"/backups/*; fi\n"
                  "if [ -f \"$pidfile\" ]; then\n"
                  "  if kill \"$(cat \"$pidfile\")\" 2>/dev/null; then\n"
                  "    i=0\n"
                  "    while [ -f \"$pidfile\" ] && [ \"$i\" -lt 500 ]; do sleep 0.02; i=$((i+1)); "
                  "done\n"
                  "  else\n"
                  "    rm -f \"$pidfile\"\n"
                  "  fi\n"
                  "fi\n"
                  "echo restart >>\"$dir/restarts.log\"\n"
                  "setsid '" +
                  binary_ + "' --port " + std::to_string(node_port_) +
                  " --pid-file \"$pidfile\" --pids-log \"$dir/node.pids\" "
                  ">>\"$dir/node.log\" 2>&1 </dev/null 9>&- &\n"
                  "echo restarted\n",
              0755);
  }

  // The configuration every test starts with; `extra` is appended (further sections).
  void WriteConfig(const std::string& extra = "") {
    const std::string d = dir_.path();
    WriteFile(config_,
              "panel:\n"
              "  api_base: \"" +
                  panel_.URL() +
                  "\"\n"
                  "  timeout: 5s\n" +
                  panel_extra_ +
                  "node:\n"
                  "  node_id: " +
                  std::to_string(kNodeId) +
                  "\n"
                  "  node_secret: \"" +
                  kSecret +
                  "\"\n"
                  "paths:\n"
                  "  current_binary: \"" +
                  binary_ +
                  "\"\n"
                  "  work_dir: \"" +
                  d +
                  "/releases\"\n"
                  "  backup_dir: \"" +
                  d + "/backups\"\n" + paths_extra_ +
                  "service:\n"
                  "  restart_command: [\"" +
                  d +
                  "/restart.sh\"]\n"
                  "  health_url: \"http://127.0.0.1:" +
                  std::to_string(node_port_) +
                  "/health\"\n"
                  "  health_timeout: " +
                  health_timeout_ +
                  "\n"
                  "  health_interval: 50ms\n" +
                  extra,
              0600);
  }
};

}  // namespace kolvo::testing
