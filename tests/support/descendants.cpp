#include "support/descendants.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kolvo::testing {

namespace {

// The pids whose parent is this process, from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    std::ifstream in(entry.path() / "stat");
    std::stringstream text;
    text << in.rdbuf();
    // "PID (NAME) STATE PPID ...": the name may hold anything, so read from its last ")".
    const std::string stat = text.str();
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) children.push_back(pid);
  }
  return children;
}

}  // namespace

void KillAllDescendants() {
  for (int round = 0; round < 1000; ++round) {
    const std::vector<pid_t> children = Children();
    if (children.empty()) return;
    for (pid_t pid : children)
      kill(pid, SIGKILL);
    for (pid_t pid : children) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // An orphan reaches its new parent a moment after its old one is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kolvo::testing
