#include "updater/cycle/service_loop.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include <unistd.h>

#include "base/service_notify.h"
#include "base/text.h"
#include "updater/cycle/runner.h"
#include "updater/operator/config_review.h"

namespace kolvo::updater {

std::chrono::nanoseconds JitterOffset(std::chrono::nanoseconds jitter) {
  if (jitter <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  std::random_device source;
  std::uniform_int_distribution<int64_t> draw(0, jitter.count() - 1);
  const std::chrono::nanoseconds offset(draw(source));
  if (jitter < std::chrono::milliseconds(1)) return offset;
  return std::chrono::floor<std::chrono::milliseconds>(offset);
}

std::chrono::nanoseconds WindowOffset(std::chrono::nanoseconds offset,
                                      const UpdateWindows::Opening& window) {
  const auto length =
      std::chrono::duration_cast<std::chrono::nanoseconds>(window.end - window.begin);
  const std::chrono::nanoseconds bound = std::max(length / 2, std::chrono::nanoseconds(1));
  return offset % bound;
}

ServiceLoop::ServiceLoop(Logger& logger, const Config& config, Cycle cycle, Notify notify)
    : logger_(logger),
      settings_(Resolve(config)),
      jitter_text_(config.runtime.poll_jitter),
      cycle_(std::move(cycle)),
      notify_(std::move(notify)) {}

void ServiceLoop::Stage(const std::string& stage) {
  last_stage_ = stage;
  notify_(stage);
}

void ServiceLoop::Run(const Context& shutdown) {
  const std::chrono::nanoseconds first_wait = draw_offset_(settings_.poll_jitter);
  if (first_wait > std::chrono::nanoseconds::zero()) {
    const std::string wait = FormatDuration(first_wait);
    logger_.Info("waiting before the first cycle", {{"wait", wait}, {"poll_jitter", jitter_text_}});
    notify_("waiting " + wait + " before the first cycle (poll_jitter " + jitter_text_ + ")");
    if (on_first_wait_) {
      on_first_wait_(clock_() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(first_wait));
    }
    if (shutdown.WaitFor(first_wait)) return;
  }
  for (;;) {
    if (Status cycle = cycle_(shutdown); !cycle) {
      logger_.Warn("update check failed", {{"error", cycle.error()}});
    }
    if (shutdown.Done()) return;
    const std::chrono::nanoseconds pause = PauseAfterCycle(clock_());
    std::string waiting;
    if (pause < settings_.poll_interval) {
      // Counted to the wall clock's opening: its nanoseconds say nothing to the reader.
      waiting = "waiting " +
                FormatDuration(pause < std::chrono::seconds(1)
                                   ? std::chrono::round<std::chrono::milliseconds>(pause)
                                   : std::chrono::round<std::chrono::seconds>(pause)) +
                " for the update window";
    } else {
      waiting = "waiting " + FormatDuration(pause);
    }
    notify_(waiting + "; last cycle: " + last_stage_);
    if (shutdown.WaitFor(pause)) return;
  }
}

std::chrono::nanoseconds ServiceLoop::PauseAfterCycle(std::chrono::system_clock::time_point now) {
  const std::chrono::nanoseconds interval = settings_.poll_interval;
  const UpdateWindows& windows = settings_.update_window;
  if (!windows.configured() || windows.Inside(now)) return interval;
  const std::optional<UpdateWindows::Opening> window = windows.NextWindow(now);
  if (!window) return interval;
  if (!window_offset_) window_offset_ = draw_offset_(settings_.poll_jitter);
  const std::chrono::nanoseconds until =
      std::chrono::duration_cast<std::chrono::nanoseconds>(window->begin - now) +
      WindowOffset(*window_offset_, *window);
  return std::clamp(until, std::chrono::nanoseconds::zero(), interval);
}

void RunService(const Config& config, ShutdownSignals& signals) {
  Logger logger(STDOUT_FILENO, LogLevel::kInfo);
  Runner runner(logger, config);
  // The checks of check-config, once: what they find stays in every status line, the metrics
  // file and `status` until a restart with a mended configuration. It is no reason to stop.
  const std::vector<std::string> problems = ReviewLoadedConfig(config).Problems();
  if (Result<StateDir> state = StateDir::Open(config.paths.state_dir); state) {
    (void)WriteConfigProblems(*state, {std::chrono::system_clock::now(), problems});
  }
  runner.SetConfigWarnings(static_cast<int64_t>(problems.size()));
  const std::string status_suffix = problems.empty()
                                        ? ""
                                        : "; configuration: " + std::to_string(problems.size()) +
                                              " problem(s), see kolvo-node-updater check-config";
  ServiceLoop loop(
      logger, config, [&runner](const Context& ctx) { return runner.RunOnce(ctx); },
      [status_suffix](const std::string& status) {
        service::NotifyStatus(status + status_suffix);
      });
  runner.OnStage([&loop](const std::string& stage) { loop.Stage(stage); });
  loop.OnFirstWait(
      [&runner](std::chrono::system_clock::time_point at) { runner.RecordNextCycle(at); });
  runner.SetPauseAfterCycle(
      [&loop](std::chrono::system_clock::time_point ended) { return loop.PauseAfterCycle(ended); });

  auto [shutdown, cancel] = Context::WithCancel(Context::Background());
  signals.Bind([cancel](int) {
    service::NotifyStopping();
    cancel();
  });
  runner.WriteMetrics();
  service::NotifyReady();
  loop.Run(shutdown);
  signals.Release();
}

}  // namespace kolvo::updater
