#include "base/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kolvo {

namespace {
constexpr int kStopWatcher = 0x6b6f6c76;
}  // namespace

void SetProcessSignalDefaults() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
}

ShutdownSignals::ShutdownSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  watcher_ = std::thread([this] { Watch(); });
}

ShutdownSignals::~ShutdownSignals() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // A SIGTERM queued to the watcher thread alone, from this process, wakes it to stop.
  pthread_sigqueue(watcher_.native_handle(), SIGTERM, sigval{.sival_int = kStopWatcher});
  watcher_.join();
}

void ShutdownSignals::Bind(std::function<void(int)> on_first) {
  std::lock_guard lock(mu_);
  on_first_ = std::move(on_first);
  mode_ = Mode::kBound;
}

void ShutdownSignals::BindReload(std::function<void()> on_reload) {
  std::lock_guard lock(mu_);
  on_reload_ = std::move(on_reload);
}

void ShutdownSignals::Release() {
  std::lock_guard lock(mu_);
  on_first_ = nullptr;
  on_reload_ = nullptr;
  mode_ = Mode::kDefault;
}

void ShutdownSignals::Watch() {
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&set_, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_ && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
          info.si_value.sival_int == kStopWatcher) {
        return;
      }
    }
    Deliver(sig);
  }
}

void ShutdownSignals::Deliver(int sig) {
  std::function<void(int)> on_first;
  {
    std::lock_guard lock(mu_);
    if (sig == SIGHUP && mode_ != Mode::kDefault) {
      // Called under the lock: Release() then returns only once no reload is being asked for.
      if (on_reload_) on_reload_();
      return;
    }
    switch (mode_) {
      case Mode::kAbsorbing:
        return;
      case Mode::kBound:
        mode_ = Mode::kAbsorbing;
        on_first = std::move(on_first_);
        break;
      case Mode::kDefault:
        break;
    }
  }
  if (on_first) {
    on_first(sig);
    return;
  }
  // Nothing is bound: the signal does what it would have done unblocked. One the process was
  // started with ignored stays ignored; otherwise its default action ends the process, from this
  // thread, where it is unblocked just for that.
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  if (current.sa_handler == SIG_IGN) return;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace kolvo
