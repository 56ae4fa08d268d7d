/*
 * Runs a program in a forked child with its stdout and stderr on pipes, collects both until each
 * closes, then reaps the child. SetEndStatus fills only one of exit_code or signal, so the other
 * keeps its default in ProgramResult.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kolvo::testing {

void SetEndStatus(ProgramResult& result, int wait_status) {
  if (WIFEXITED(wait_status)) {
    result.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramResult result;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of the executed program; the dup2 copies onto 1 and 2 lose
  // that flag, so only they survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    const int in = open(options.stdin_path ? options.stdin_path->c_str() : "/dev/null", O_RDONLY);
    if (in < 0) _exit(127);
    dup2(in, 0);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
    for (const auto& name : options.unset_env)
      unsetenv(name.c_str());
    for (const auto& [k, v] : options.env)
      setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Both pipes are polled together so a child that fills one pipe while the other is being read
  // does not stall.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  SetEndStatus(result, status);
  return result;
}

}  // namespace kolvo::testing
