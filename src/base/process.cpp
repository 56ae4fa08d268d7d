// Child processes through posix_spawn: the attributes reset the signal mask and every signal's
// disposition in the child, which a fork in a process with blocked or ignored signals would
// otherwise pass on to the program it runs. The wait multiplexes the output pipe, a pidfd for the
// child's exit and an eventfd that the context's cancel callback writes, so the kill itself is
// always done by this thread while the child is known not to be reaped.

#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/text.h"

extern char** environ;

namespace kolvo {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Status ExitStatusError(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(wstatus)));
  }
  if (WIFSIGNALED(wstatus)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return Fail(std::move(text));
  }
  return Fail("wait status " + std::to_string(wstatus));
}

// Milliseconds until `deadline`, rounded up so that the poll never wakes just before it.
int PollTimeout(std::optional<Context::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

std::string SignalDescription(int sig) {
  const char* descr = sigdescr_np(sig);
  return ascii::LowerFirstLetter(descr != nullptr ? descr : "signal " + std::to_string(sig));
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail("exec: " + QuoteText(name) + ": executable file not found in $PATH");
}

ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.status = Fail("exec: no command");
    return result;
  }
  auto path = LookPath(argv[0]);
  if (!path) {
    result.status = Fail(path.error());
    return result;
  }
  if (auto err = ctx.Err()) {
    result.status = Fail(*err);
    return result;
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.status = Fail("pipe: " + ErrnoText(errno));
    return result;
  }
  fs::File out_read(pipe_fds[0], "|0");
  fs::File out_write(pipe_fds[1], "|1");

  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) {
    result.status = Fail("eventfd: " + ErrnoText(errno));
    return result;
  }
  fs::File cancel_event(event, "eventfd");

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.fd(), STDERR_FILENO);
  // Nothing else of ours reaches the child: a restart command may start the long-lived service
  // itself, which must not keep panel connections or release files open.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttr attr;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_err =
      ::posix_spawn(&pid, path->c_str(), actions.get(), attr.get(), args.data(), environ);
  if (spawn_err != 0) {
    result.status = Fail(PathError("fork/exec", *path, spawn_err));
    return result;
  }
  // Only the child holds the write end now, so end of file means every writer has gone.
  (void)out_write.Close();

  // The kill happens on this thread; the callback only wakes it.
  auto registration = ctx.OnCancel([event] {
    const uint64_t one = 1;
    (void)!::write(event, &one, sizeof one);
  });

  // Without pidfd (old kernels) the child's exit is polled every few milliseconds.
  // Through syscall(): the glibc 2.36 header declares pidfd_open without C linkage.
  const int raw_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  fs::File pidfd = raw_pidfd >= 0 ? fs::File(raw_pidfd, "pidfd") : fs::File();

  bool pipe_open = true, reaped = false, killed = false;
  int wstatus = 0;
  std::array<char, 4096> buf;
  auto reap = [&](int flags) {
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
  };
  auto read_some = [&] {
    auto n = out_read.Read(buf);
    if (!n || *n == 0) {
      pipe_open = false;
    } else {
      result.output.append(buf.data(), *n);
    }
  };

  // The wait ends with the child: a program it started in the background may inherit the pipe
  // and hold it open for as long as it runs.
  while (!reaped) {
    if (!killed && ctx.Err()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }

    std::array<pollfd, 3> fds{};
    nfds_t nfds = 0;
    int pipe_slot = -1, pid_slot = -1, event_slot = -1;
    if (pipe_open) {
      pipe_slot = static_cast<int>(nfds);
      fds[nfds++] = {out_read.fd(), POLLIN, 0};
    }
    if (!reaped && pidfd.is_open()) {
      pid_slot = static_cast<int>(nfds);
      fds[nfds++] = {pidfd.fd(), POLLIN, 0};
    }
    if (!killed) {
      event_slot = static_cast<int>(nfds);
      fds[nfds++] = {event, POLLIN, 0};
    }
    int timeout = killed ? -1 : PollTimeout(ctx.Deadline());
    if (!reaped && !pidfd.is_open()) timeout = timeout < 0 ? 10 : std::min(timeout, 10);

    const int n = ::poll(fds.data(), nfds, timeout);
    if (n < 0 && errno != EINTR) {
      if (!reaped) ::kill(pid, SIGKILL);
      killed = true;
      reap(0);
      break;
    }
    if (n <= 0) {
      if (!reaped && !pidfd.is_open()) reap(WNOHANG);
      continue;  // a deadline that passed is seen by ctx.Err() at the top
    }
    if (pipe_slot >= 0 && fds[pipe_slot].revents != 0) read_some();
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) reap(0);
    if (!reaped && !pidfd.is_open()) reap(WNOHANG);
    (void)event_slot;  // the event only wakes the poll; ctx.Err() says why
  }

  // Keep whatever the child wrote before it died: it is all in the pipe now. Only that much is
  // read, so a background writer that inherited the pipe cannot keep the drain going.
  int pending = 0;
  if (pipe_open && ::ioctl(out_read.fd(), FIONREAD, &pending) == 0 && pending > 0) {
    ::fcntl(out_read.fd(), F_SETFL, ::fcntl(out_read.fd(), F_GETFL) | O_NONBLOCK);
    while (pending > 0) {
      const ssize_t n =
          ::read(out_read.fd(), buf.data(), std::min(buf.size(), static_cast<size_t>(pending)));
      if (n <= 0) break;
      result.output.append(buf.data(), static_cast<size_t>(n));
      pending -= static_cast<int>(n);
    }
  }

  result.status = ExitStatusError(wstatus);
  if (killed && result.status) {
    // The child had already finished its work, but we gave up waiting: that is no success.
    if (auto err = ctx.Err()) result.status = Fail(*err);
  }
  return result;
}

}  // namespace kolvo
