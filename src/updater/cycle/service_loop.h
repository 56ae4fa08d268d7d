#pragma once
// The service of `run`: a cycle, a pause, and again, until the shutdown context ends. It owns the
// timing policy (the poll interval and the first cycle's jitter), the stage it tells the service
// manager, and the warning logged for a failed cycle; what a cycle does is the caller's.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signals.h"
#include "updater/config/config.h"
#include "updater/config/env_file.h"

namespace kolvo::updater {

// One random offset in [0, jitter), in whole milliseconds when the jitter allows, so that the
// status line reads well.
std::chrono::nanoseconds JitterOffset(std::chrono::nanoseconds jitter);

// The part of the process's offset `offset` (drawn from runtime.poll_jitter) that the pause
// before `window` adds to its opening: the offset, taken modulo half the window's length, so that
// a jitter longer than the window still wakes every host while it is open, with room left for
// the cycle itself.
std::chrono::nanoseconds WindowOffset(std::chrono::nanoseconds offset,
                                      const UpdateWindows::Opening& window);

class ServiceLoop {
 public:
  using Cycle = std::function<Status(const Context&)>;
  using Notify = std::function<void(const std::string&)>;
  using DrawOffset = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds jitter)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `cycle` runs one update cycle under the context it is given; `notify` receives each status
  // line for the service manager (the stages come through Stage).
  ServiceLoop(Logger& logger, const Config& config, Cycle cycle, Notify notify);

  // The random draw of the first cycle's offset; JitterOffset unless a test sets another.
  void SetDrawOffset(DrawOffset draw) { draw_offset_ = std::move(draw); }
  // The wall clock that pauses are measured against; the system's unless a test sets another.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // Told when the first cycle will start, before the wait of runtime.poll_jitter, and when the
  // next one will after a reload during a pause.
  void OnNextCycle(std::function<void(std::chrono::system_clock::time_point)> listener) {
    on_next_cycle_ = std::move(listener);
  }

  // Called on the loop's thread before every cycle with false, and with true when a reload was
  // asked for (RequestReload) since the last call; it may Reconfigure the loop.
  void OnReload(std::function<void(bool asked)> reload) { reload_ = std::move(reload); }
  // From any thread: the reload is made before the next cycle, and a pause in progress wakes
  // for it at once and then goes on, measured as the configuration in force has it.
  void RequestReload();
  // The settings of a configuration loaded since the loop began. The first cycle's offset and the
  // one inside a window stay as drawn.
  void Reconfigure(const Config& config);

  // The stage the running cycle reached, as the runner tells it; shown in the status line and
  // remembered for the pause after the cycle.
  void Stage(const std::string& stage);

  // Runs cycles until `shutdown` ends: a stop cancels the cycle in progress (which fails and is
  // logged like any other failure) or ends a pause at once, and no further cycle starts. Pauses
  // sleep on the shutdown context against the monotonic clock: no ticks, and a change of the wall
  // clock neither shortens nor stretches them. With runtime.poll_jitter the first cycle waits a
  // random part of it, drawn once per process: a fresh offset at every pause would make the gaps
  // between one node's polls uneven without spreading a fleet any better.
  void Run(const Context& shutdown);

  // The pause after a cycle that ended at `now`: the poll interval, or, outside every update
  // window, until the next window opens when that comes sooner, plus an offset inside the window
  // drawn once per process from runtime.poll_jitter (see WindowOffset), so that a fleet does not
  // restart in one second.
  std::chrono::nanoseconds PauseAfterCycle(std::chrono::system_clock::time_point now);

 private:
  // The status line of the pause `pause` after a cycle.
  std::string PauseText(std::chrono::nanoseconds pause) const;
  // Sleeps until `deadline` or the end of `shutdown` (then true). A reload asked for meanwhile
  // is made at once, `after` is told of it and may move the deadline, and the sleep goes on.
  bool Sleep(const Context& shutdown, std::chrono::steady_clock::time_point& deadline,
             const std::function<void()>& after);
  // Whether a reload was asked for, which the answer takes.
  bool TakeReloadRequest();

  Logger& logger_;
  Settings settings_;
  std::string jitter_text_;
  Cycle cycle_;
  Notify notify_;
  DrawOffset draw_offset_ = JitterOffset;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::string last_stage_;
  std::function<void(std::chrono::system_clock::time_point)> on_next_cycle_;
  std::optional<std::chrono::nanoseconds> window_offset_;
  std::function<void(bool)> reload_;
  std::mutex reload_mu_;
  bool reload_asked_ = false;
  Context::CancelFunc wake_;  // ends the sleep in progress; empty outside one
};

// The service of `run` as the program runs it: one Runner's cycles on standard output's logger,
// stopped by the first SIGINT or SIGTERM of `signals`, and each stage told to systemd. The file
// `config` was read from is loaded again (with `env_file`) before a cycle when its text changed,
// and on every SIGHUP; one that loads is used from then on, one that does not is refused and
// said so in the status line, the metrics file and `status`. Returns once the loop has ended.
void RunService(const Config& config, const EnvironmentFileChoice& env_file,
                ShutdownSignals& signals);

}  // namespace kolvo::updater
