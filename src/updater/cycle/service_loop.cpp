#include "updater/cycle/service_loop.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/fs.h"
#include "base/service_notify.h"
#include "base/text.h"
#include "updater/cycle/runner.h"
#include "updater/operator/config_review.h"
#include "updater/state/held_releases.h"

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

void ServiceLoop::Reconfigure(const Config& config) {
  settings_ = Resolve(config);
  jitter_text_ = config.runtime.poll_jitter;
}

void ServiceLoop::RequestReload() {
  std::lock_guard lock(reload_mu_);
  reload_asked_ = true;
  if (wake_) wake_();
}

bool ServiceLoop::TakeReloadRequest() {
  std::lock_guard lock(reload_mu_);
  return std::exchange(reload_asked_, false);
}

bool ServiceLoop::Sleep(const Context& shutdown, std::chrono::steady_clock::time_point& deadline,
                        const std::function<void()>& after) {
  for (;;) {
    auto [sleep, wake] = Context::WithCancel(shutdown);
    bool asked;
    {
      std::lock_guard lock(reload_mu_);
      wake_ = wake;
      asked = reload_asked_;
    }
    if (!asked) sleep.WaitUntil(deadline);
    {
      std::lock_guard lock(reload_mu_);
      wake_ = nullptr;
    }
    if (shutdown.Done()) return true;
    if (!TakeReloadRequest()) return false;
    if (reload_) reload_(true);
    after();
  }
}

std::string ServiceLoop::PauseText(std::chrono::nanoseconds pause) const {
  if (pause < settings_.poll_interval) {
    // Counted to the wall clock's opening: its nanoseconds say nothing to the reader.
    return "waiting " +
           FormatDuration(pause < std::chrono::seconds(1)
                              ? std::chrono::round<std::chrono::milliseconds>(pause)
                              : std::chrono::round<std::chrono::seconds>(pause)) +
           " for the update window";
  }
  return "waiting " + FormatDuration(pause);
}

void ServiceLoop::Run(const Context& shutdown) {
  const std::chrono::nanoseconds first_wait = draw_offset_(settings_.poll_jitter);
  if (first_wait > std::chrono::nanoseconds::zero()) {
    const std::string wait = FormatDuration(first_wait);
    logger_.Info("waiting before the first cycle", {{"wait", wait}, {"poll_jitter", jitter_text_}});
    const std::string text =
        "waiting " + wait + " before the first cycle (poll_jitter " + jitter_text_ + ")";
    notify_(text);
    const auto first_cycle =
        clock_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(first_wait);
    if (on_next_cycle_) on_next_cycle_(first_cycle);
    auto deadline = std::chrono::steady_clock::now() + first_wait;
    if (Sleep(shutdown, deadline, [&] {
          notify_(text);
          if (on_next_cycle_) on_next_cycle_(first_cycle);
        })) {
      return;
    }
  }
  for (;;) {
    if (reload_) reload_(TakeReloadRequest());
    if (Status cycle = cycle_(shutdown); !cycle) {
      logger_.Warn("update check failed", {{"error", cycle.error()}});
    }
    if (shutdown.Done()) return;
    const auto ended = clock_();
    const auto ended_steady = std::chrono::steady_clock::now();
    std::chrono::nanoseconds pause = PauseAfterCycle(ended);
    notify_(PauseText(pause) + "; last cycle: " + last_stage_);
    auto deadline = ended_steady + pause;
    if (Sleep(shutdown, deadline, [&] {
          // The pause as the configuration now in force makes it, from the same end.
          pause = PauseAfterCycle(ended);
          deadline = ended_steady + pause;
          notify_(PauseText(pause) + "; last cycle: " + last_stage_);
          if (on_next_cycle_) {
            on_next_cycle_(ended +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(pause));
          }
        })) {
      return;
    }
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

namespace {

// The configuration `run` works with, and what it made of the file on disk since.
class ServedConfig {
 public:
  ServedConfig(Logger& logger, const Config& config, const EnvironmentFileChoice& env_file)
      : logger_(logger), env_file_(env_file), config_(config) {
    Use(std::chrono::system_clock::now());
  }

  Runner& runner() { return *runner_; }
  const Config& config() const { return config_; }
  // What the status line adds to each stage: problems of the configuration in force, its
  // loading when that was a reload, a file that was refused.
  const std::string& status_suffix() const { return status_suffix_; }

  // Sets up each Runner this makes, the first one at once.
  void OnNewRunner(std::function<void(Runner&)> setup) {
    setup_ = std::move(setup);
    setup_(*runner_);
  }

  // Before a cycle (`asked` false) the file is loaded again when its text is neither the one in
  // force nor the one refused last; on SIGHUP (`asked`) it is, whatever its text. True when
  // another configuration is in force now.
  bool Reload(bool asked) {
    // Only a regular file can be read again: a pipe gives its text once.
    Result<struct stat> st = fs::Stat(config_.raw_path);
    if (!st || !S_ISREG(st->st_mode)) return false;
    if (!asked) {
      Result<std::string> raw = fs::ReadFile(config_.raw_path);
      if (raw && *raw == config_.raw_text) {
        // Put back as it was: the refusal no longer holds.
        if (!refused_.empty()) Refuse("", "");
        return false;
      }
      if (raw && !refused_.empty() && *raw == refused_text_) return false;
    }
    Result<Config> loaded = LoadConfig(config_.raw_path, env_file_);
    if (!loaded) {
      Refuse(loaded.error().message(), ReadText());
      return false;
    }
    // The lock of `run` is taken for the installed binary: another binary needs another run.
    if (loaded->paths.current_binary != config_.paths.current_binary) {
      Refuse("paths.current_binary changed from " + config_.paths.current_binary + " to " +
                 loaded->paths.current_binary + ", which takes effect only when run restarts",
             loaded->raw_text);
      return false;
    }
    if (Result<StateDir> state = StateDir::Open(loaded->paths.state_dir); !state) {
      Refuse(state.error().message(), loaded->raw_text);
      return false;
    }
    const CycleFigures figures = runner_->figures();
    config_ = std::move(*loaded);
    refused_.clear();
    refused_text_.clear();
    Use(std::chrono::system_clock::now());
    runner_->TakeFigures(figures);
    runner_->SetConfigWarnings(static_cast<int64_t>(problems_.size()));
    runner_->SetConfigReloadFailed(false);
    reloaded_ = true;
    Suffix();
    if (setup_) setup_(*runner_);
    runner_->WriteMetrics();
    return true;
  }

 private:
  // The configuration in force, loaded at `at`: its Runner, the checks of check-config (what
  // they find stays in every status line, the metrics file and `status` until a mended file is
  // loaded; it is no reason to stop), and the record of it.
  void Use(std::chrono::system_clock::time_point at) {
    runner_ = std::make_unique<Runner>(logger_, config_);
    problems_ = ReviewLoadedConfig(config_).Problems();
    loaded_at_ = at;
    runner_->SetConfigWarnings(static_cast<int64_t>(problems_.size()));
    runner_->SetConfigReloadFailed(false);
    Record();
    Suffix();
  }

  // The file on disk is not used, for `why`; an empty `why`: it is the one in force again.
  void Refuse(const std::string& why, std::string text) {
    // The same refusal again (a file that stays unreadable) keeps its time.
    if (why == refused_ && text == refused_text_) return;
    refused_ = why;
    refused_text_ = std::move(text);
    refused_at_ = std::chrono::system_clock::now();
    runner_->SetConfigReloadFailed(!why.empty());
    Record();
    Suffix();
    runner_->WriteMetrics();
  }

  std::string ReadText() const { return fs::ReadFile(config_.raw_path).value_or(""); }

  void Record() {
    if (Result<StateDir> state = StateDir::Open(config_.paths.state_dir); state) {
      ConfigProblems found{std::chrono::system_clock::now(), problems_, loaded_at_, refused_, {}};
      if (!refused_.empty()) found.refused_at = refused_at_;
      (void)WriteConfigProblems(*state, found);
    }
  }

  void Suffix() {
    status_suffix_.clear();
    if (!problems_.empty()) {
      status_suffix_ = "; configuration: " + std::to_string(problems_.size()) +
                       " problem(s), see kolvo-node-updater check-config";
    }
    if (!refused_.empty()) {
      status_suffix_ += "; configuration file refused at " + FormatUTC(refused_at_) +
                        ", the one loaded at " + FormatUTC(loaded_at_) +
                        " is in force, see kolvo-node-updater check-config";
    } else if (reloaded_) {
      status_suffix_ += "; configuration loaded at " + FormatUTC(loaded_at_);
    }
  }

  Logger& logger_;
  const EnvironmentFileChoice env_file_;
  Config config_;
  std::unique_ptr<Runner> runner_;
  std::function<void(Runner&)> setup_;
  std::vector<std::string> problems_;
  std::chrono::system_clock::time_point loaded_at_;
  bool reloaded_ = false;
  std::string refused_;       // why the file on disk is not used; empty: it is
  std::string refused_text_;  // the text refused, so that it is not loaded before every cycle
  std::chrono::system_clock::time_point refused_at_;
  std::string status_suffix_;
};

}  // namespace

void RunService(const Config& config, const EnvironmentFileChoice& env_file,
                ShutdownSignals& signals) {
  Logger logger(STDOUT_FILENO, LogLevel::kInfo);
  ServedConfig served(logger, config, env_file);
  ServiceLoop loop(
      logger, config, [&served](const Context& ctx) { return served.runner().RunOnce(ctx); },
      [&served](const std::string& status) {
        service::NotifyStatus(status + served.status_suffix());
      });
  served.OnNewRunner([&loop](Runner& runner) {
    runner.OnStage([&loop](const std::string& stage) { loop.Stage(stage); });
    runner.SetPauseAfterCycle([&loop](std::chrono::system_clock::time_point ended) {
      return loop.PauseAfterCycle(ended);
    });
  });
  loop.OnNextCycle(
      [&served](std::chrono::system_clock::time_point at) { served.runner().RecordNextCycle(at); });
  loop.OnReload([&served, &loop](bool asked) {
    if (served.Reload(asked)) loop.Reconfigure(served.config());
  });

  auto [shutdown, cancel] = Context::WithCancel(Context::Background());
  signals.Bind([cancel](int) {
    service::NotifyStopping();
    cancel();
  });
  signals.BindReload([&loop] { loop.RequestReload(); });
  served.runner().WriteMetrics();
  service::NotifyReady();
  loop.Run(shutdown);
  signals.Release();
}

}  // namespace kolvo::updater
