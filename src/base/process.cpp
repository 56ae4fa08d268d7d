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
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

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

namespace {

// A spawned child: its pid and the read ends of the pipes that hold its standard output and
// error (`errors` only when standard error has a pipe of its own).
struct Child {
  pid_t pid = 0;
  fs::File output;
  fs::File errors;
};

// The inherited environment less `withheld`, with `extra` set on top, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra,
    const std::vector<std::string>& withheld) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const auto& var) { return var.first == name; });
    const bool dropped = std::find(withheld.begin(), withheld.end(), name) != withheld.end();
    if (!replaced && !dropped) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra)
    env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> NullTerminated(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts)
    out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `path` with an empty signal mask, default dispositions, /dev/null as standard input and
// one pipe for standard output and error (or one each); no other descriptor of ours is inherited.
Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const ProcessOptions& options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  fs::File out_read(pipe_fds[0], "|0");
  fs::File out_write(pipe_fds[1], "|1");
  fs::File err_read, err_write;
  if (options.separate_error_output) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
    err_read = fs::File(pipe_fds[0], "|0");
    err_write = fs::File(pipe_fds[1], "|1");
  }

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      actions.get(), err_write.is_open() ? err_write.fd() : out_write.fd(), STDERR_FILENO);
  // Nothing else of ours reaches the child: a restart command may start the long-lived service
  // itself, which must not keep panel connections or release files open.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttr attr;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  // A process group of its own, so that a kill reaches whatever the command started as well.
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args = NullTerminated(argv);
  const bool own_environment =
      !options.environment.empty() || !options.withheld_environment.empty();
  std::vector<std::string> env_texts;
  if (own_environment) {
    env_texts = ChildEnvironment(options.environment, options.withheld_environment);
  }
  std::vector<char*> env = NullTerminated(env_texts);

  Child child;
  const int err = ::posix_spawn(&child.pid, path.c_str(), actions.get(), attr.get(), args.data(),
                                own_environment ? env.data() : environ);
  if (err != 0) return Fail(PathError("fork/exec", path, err));
  // Only the child holds the write ends now, so end of file means every writer has gone.
  (void)out_write.Close();
  if (err_write.is_open()) (void)err_write.Close();
  child.output = std::move(out_read);
  child.errors = std::move(err_read);
  return child;
}

// The parent and the state letter /proc gives for `pid`; nullopt once it has gone.
struct ProcStat {
  pid_t parent = 0;
  char state = '?';
};
std::optional<ProcStat> ReadProcStat(pid_t pid) {
  auto text = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "PID (NAME) STATE PPID ...": the name may hold anything, a ")" too, so read from the last.
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos || paren + 4 >= text->size()) return std::nullopt;
  ProcStat st;
  st.state = (*text)[paren + 2];
  const char* first = text->data() + paren + 4;
  const char* last = text->data() + text->size();
  if (std::from_chars(first, last, st.parent).ec != std::errc()) return std::nullopt;
  return st;
}

// Every process whose line of parents leads to `root`, each after its parent.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> found;
  auto names = fs::ReadDirNames("/proc");
  if (!names) return found;
  std::multimap<pid_t, pid_t> children;  // parent -> child
  for (const std::string& name : *names) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (auto st = ReadProcStat(pid)) children.emplace(st->parent, pid);
  }
  std::vector<pid_t> queue{root};
  for (size_t i = 0; i < queue.size(); ++i) {
    const auto [from, to] = children.equal_range(queue[i]);
    for (auto it = from; it != to; ++it) {
      queue.push_back(it->second);
      found.push_back(it->second);
    }
  }
  return found;
}

// One process of a command's tree, held by a pidfd where the kernel has them, so that a signal
// can never reach a process that took over the pid of one that has ended.
struct TreeMember {
  pid_t pid = 0;
  fs::File pidfd;

  void Signal(int sig) const {
    if (pidfd.is_open()) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd.fd(), sig, nullptr, 0);
    } else {
      (void)::kill(pid, sig);
    }
  }
};

// Whether every process of `members` has stopped or ended, asking a few times.
bool AllStopped(const std::map<pid_t, TreeMember>& members) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const bool stopped = std::all_of(members.begin(), members.end(), [](const auto& entry) {
      auto st = ReadProcStat(entry.first);
      return !st || st->state == 'T' || st->state == 'Z' || st->state == 'X';
    });
    if (stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Kills every process descended from `root`, our own child, not reaped yet: what started a
// session or a process group of its own too, which a kill of the command's group misses. The
// tree is stopped first, from the top, and killed only once it holds still: a process killed
// while its children run would hand them to init, out of reach. A process that had already left
// the tree (its parent ended before this) is no longer the command's and stays.
void KillTree(pid_t root) {
  std::map<pid_t, TreeMember> members;
  members.emplace(root, TreeMember{root, fs::File()});
  members.at(root).Signal(SIGSTOP);
  for (bool grew = true; grew;) {
    // A process that stopped in the middle of a fork has its new child in /proc by now.
    (void)AllStopped(members);
    grew = false;
    for (pid_t pid : Descendants(root)) {
      if (members.contains(pid)) continue;
      TreeMember member{pid, fs::File()};
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) member.pidfd = fs::File(fd, "pidfd");
      // The scan and the open are two steps: keep it only while it is still a member's child.
      auto st = ReadProcStat(pid);
      if (!st || !members.contains(st->parent)) continue;
      member.Signal(SIGSTOP);
      members.emplace(pid, std::move(member));
      grew = true;
    }
  }
  for (const auto& [pid, member] : members) {
    if (pid != root) member.Signal(SIGKILL);
  }
}

// The last kOutputKeep bytes a child wrote: a chatty restart command cannot make memory grow.
class OutputTail {
 public:
  static constexpr size_t kKeep = 64 * 1024;

  void Append(std::string_view data) {
    text_.append(data);
    if (text_.size() >= 2 * kKeep) Trim();
  }
  std::string Take() && {
    Trim();
    if (cut_) return "(earlier output cut)\n" + std::move(text_);
    return std::move(text_);
  }

 private:
  void Trim() {
    if (text_.size() <= kKeep) return;
    text_.erase(0, text_.size() - kKeep);
    cut_ = true;
  }

  std::string text_;
  bool cut_ = false;
};

// Waits for one child to end while collecting its output. The wait ends with the child, not with
// the pipes: a program it started in the background may inherit them and hold them open for as
// long as it runs. Cancelling the context kills the child; the kill is always done on this thread
// while the child is known not to be reaped, and the cancel callback only wakes the poll.
class ChildWait {
 public:
  ChildWait(const Context& ctx, Child& child, OutputTail& output, OutputTail& errors)
      : ctx_(ctx),
        pid_(child.pid),
        pipes_{Pipe{&child.output, &output, child.output.is_open()},
               Pipe{&child.errors, &errors, child.errors.is_open()}} {}

  // The child's wait status, or why it could not be had.
  Result<int> Run() {
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
      KillAndReap();
      return Fail("eventfd: " + ErrnoText(errno));
    }
    wake_ = fs::File(event, "eventfd");
    auto registration = ctx_.OnCancel([event] {
      const uint64_t one = 1;
      (void)!::write(event, &one, sizeof one);
    });
    // Without pidfd (old kernels) the child's exit is polled every few milliseconds.
    // Through syscall(): the glibc 2.36 header declares pidfd_open without C linkage.
    const int raw_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (raw_pidfd >= 0) pidfd_ = fs::File(raw_pidfd, "pidfd");

    while (!reaped_)
      PollOnce();
    for (Pipe& pipe : pipes_)
      DrainWritten(pipe);
    if (wait_error_) return std::unexpected(*wait_error_);
    return wstatus_;
  }

  bool killed() const { return killed_; }

 private:
  struct Pipe {
    fs::File* file;
    OutputTail* tail;
    bool open;
  };

  void PollOnce() {
    if (!killed_ && ctx_.Err()) Kill();

    std::array<pollfd, 4> fds{};
    std::array<int, 2> pipe_slot{-1, -1};
    nfds_t nfds = 0;
    int pid_slot = -1;
    for (size_t i = 0; i < pipes_.size(); ++i) {
      if (!pipes_[i].open) continue;
      pipe_slot[i] = static_cast<int>(nfds);
      fds[nfds++] = {pipes_[i].file->fd(), POLLIN, 0};
    }
    if (pidfd_.is_open()) {
      pid_slot = static_cast<int>(nfds);
      fds[nfds++] = {pidfd_.fd(), POLLIN, 0};
    }
    // The event only wakes the poll; ctx_.Err() says why.
    if (!killed_) fds[nfds++] = {wake_.fd(), POLLIN, 0};
    int timeout = killed_ ? -1 : PollTimeout(ctx_.Deadline());
    if (!pidfd_.is_open()) timeout = timeout < 0 ? 10 : std::min(timeout, 10);

    const int n = ::poll(fds.data(), nfds, timeout);
    if (n < 0 && errno != EINTR) {
      KillAndReap();
      return;
    }
    if (n <= 0) {
      if (!pidfd_.is_open()) Reap(WNOHANG);
      return;  // a deadline that passed is seen by ctx_.Err() next time
    }
    for (size_t i = 0; i < pipes_.size(); ++i) {
      if (pipe_slot[i] >= 0 && fds[pipe_slot[i]].revents != 0) ReadSome(pipes_[i]);
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) Reap(0);
    if (!reaped_ && !pidfd_.is_open()) Reap(WNOHANG);
  }

  // The whole tree and the whole group: a grandchild (a shell's background job, a helper the
  // command forked, one that started a session of its own) must not outlive a command that was
  // given up on. The child is not reaped yet, so its pid, and the group named after it, still
  // belong to it.
  void Kill() {
    KillTree(pid_);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }

  void KillAndReap() {
    Kill();
    Reap(0);
  }

  void Reap(int flags) {
    pid_t r;
    do {
      r = ::waitpid(pid_, &wstatus_, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reaped_ = true;
    } else if (r < 0) {
      // ECHILD means someone else took the exit status (SIGCHLD ignored, say): the outcome is
      // unknown, which must never read as success.
      wait_error_ = Error("wait: " + ErrnoText(errno));
      reaped_ = true;
    }
  }

  void ReadSome(Pipe& pipe) {
    auto n = pipe.file->Read(buf_);
    if (!n || *n == 0) {
      pipe.open = false;
    } else {
      pipe.tail->Append(std::string_view(buf_.data(), *n));
    }
  }

  // Keeps whatever the child wrote before it ended: it is all in the pipe now. Only that much is
  // read, so a background writer that inherited the pipe cannot keep the drain going.
  void DrainWritten(Pipe& pipe) {
    int pending = 0;
    if (!pipe.open || ::ioctl(pipe.file->fd(), FIONREAD, &pending) != 0) return;
    const int fd = pipe.file->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (pending > 0) {
      const ssize_t n =
          ::read(fd, buf_.data(), std::min(buf_.size(), static_cast<size_t>(pending)));
      if (n <= 0) break;
      pipe.tail->Append(std::string_view(buf_.data(), static_cast<size_t>(n)));
      pending -= static_cast<int>(n);
    }
  }

  const Context& ctx_;
  const pid_t pid_;
  std::array<Pipe, 2> pipes_;  // standard output (and error), then standard error apart
  fs::File wake_;
  fs::File pidfd_;
  bool reaped_ = false;
  bool killed_ = false;
  int wstatus_ = 0;
  std::optional<Error> wait_error_;
  std::array<char, 4096> buf_;
};

}  // namespace

ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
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
  Result<Child> child = Spawn(*path, argv, options);
  if (!child) {
    result.status = Fail(child.error());
    return result;
  }
  result.started = true;

  OutputTail output, errors;
  ChildWait wait(ctx, *child, output, errors);
  Result<int> wstatus = wait.Run();
  result.output = std::move(output).Take();
  result.error_output = std::move(errors).Take();
  result.status = wstatus ? ExitStatusError(*wstatus) : Fail(wstatus.error());
  if (wstatus && !wait.killed() && WIFEXITED(*wstatus)) result.exit_code = WEXITSTATUS(*wstatus);
  if (wait.killed() && result.status) {
    // The child had already finished its work, but we gave up waiting: that is no success.
    if (auto err = ctx.Err()) result.status = Fail(*err);
  }
  return result;
}

}  // namespace kolvo
