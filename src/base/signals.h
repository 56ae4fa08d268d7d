#pragma once
// SIGINT and SIGTERM for a long-running service, and SIGHUP, its request to read its
// configuration again. The program blocks all three in its first thread,
// before any other thread exists, so every later thread (libcurl's resolvers, the hashing worker)
// inherits the mask and the signals wait, pending, for one watcher thread that takes them with
// sigwaitinfo. While nothing is bound, the watcher gives a signal its default action: the process
// ends at once, exactly as if nothing had been blocked. While a cancel function is bound, the
// first signal calls it and later ones are absorbed. SIGHUP calls its own function while one is
// bound, every time, and never stops anything; while only the shutdown is bound it is absorbed.

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kolvo {

// The process-wide dispositions every sub-command starts with: SIGPIPE ignored (a reader that
// went away makes a write fail with EPIPE instead of ending the program) and SIGCHLD at its
// default (an inherited "ignore" would make the kernel reap our children before we can read their
// exit status). Children get every default back when they are spawned.
void SetProcessSignalDefaults();

class ShutdownSignals {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the watcher. Call it before
  // any other thread exists.
  ShutdownSignals();
  // Stops the watcher; the signals stay blocked in the threads that remain.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // From now until Release(), the first SIGINT or SIGTERM calls `on_first` (on the watcher
  // thread) and later ones are absorbed.
  void Bind(std::function<void(int signal)> on_first);
  // From now until Release(), every SIGHUP calls `on_reload` (on the watcher thread).
  void BindReload(std::function<void()> on_reload);
  // The signals end the process by their default action again. A signal that came while bound
  // stays taken: it does not end the process now.
  void Release();

 private:
  enum class Mode { kDefault, kBound, kAbsorbing };
  void Watch();
  void Deliver(int signal);

  sigset_t set_;
  std::mutex mu_;
  Mode mode_ = Mode::kDefault;
  bool stopping_ = false;
  std::function<void(int)> on_first_;
  std::function<void()> on_reload_;
  std::thread watcher_;
};

}  // namespace kolvo
