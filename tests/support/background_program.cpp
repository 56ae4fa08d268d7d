/*
 * Runs a program in the background with posix_spawn, with stdin from /dev/null and stdout and
 * stderr written to the files "out" and "err" in the given directory, so a test can poll for its
 * end. The child gets the test's own environment, with entries from env replacing any of the same
 * name. Wait polls without blocking until the child ends or the limit passes, then reads both
 * files into a ProgramResult. The destructor kills and reaps any child Wait has not collected;
 * pid_ at -1 means there is no child, because spawning failed or Wait already reaped it.
 */
#include "support/background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace kolvo::testing {

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::string& dir,
                                     const std::map<std::string, std::string>& env)
    : out_path_(dir + "/out"), err_path_(dir + "/err") {
  // Inherited entries go into a sorted map so that env can override them by name; an entry without
  // '=' is dropped.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env)
    vars[k] = v;
  // env_text and argv must outlive the spawn call, because envp and args only point into their
  // string buffers.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars)
    env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and every signal at its default action, so a mask or
  // ignored signal in the test process does not carry over and a signal sent by Signal takes
  // effect.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // args[0] is used as a path as it stands, since posix_spawn does not search PATH; on failure
  // pid_ becomes -1 so Signal, Wait and the destructor do nothing.
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // The child is reaped after SIGKILL, retrying when a signal interrupts waitpid, so no zombie is
  // left behind.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void BackgroundProgram::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

std::string BackgroundProgram::Out() const {
  return ReadFile(out_path_);
}

std::string BackgroundProgram::Err() const {
  return ReadFile(err_path_);
}

bool BackgroundProgram::WaitUntil(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a condition that already holds returns true even with
  // a zero limit; otherwise it is polled every 5 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<ProgramResult> BackgroundProgram::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  const bool ended = WaitUntil(
      [&] {
        // With WNOHANG, waitpid returns 0 while the child still runs; an error other than EINTR
        // also ends the wait, and status is then left as waitpid set it or at 0.
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        return r == pid_ || (r < 0 && errno != EINTR);
      },
      limit);
  if (!ended) return std::nullopt;
  // Clearing pid_ keeps the destructor from signalling a process ID that was reaped and could be
  // reused.
  pid_ = -1;
  ProgramResult result;
  result.out = Out();
  result.err = Err();
  SetEndStatus(result, status);
  return result;
}

}  // namespace kolvo::testing
