// Restart and WaitHealthy: run the restart command under the caller's context, then probe the
// health URL and the health command on a ticker until enough probes in a row pass or the wait's
// own deadline passes.

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "updater/install/installer.h"

namespace kolvo::updater {

namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Takes the status and never reads the body.
class StatusOnlySink : public ResponseSink {
 public:
  Result<bool> OnStatus(int status, std::optional<uint64_t>) override {
    status_ = status;
    return false;
  }
  Status OnData(std::span<const char>) override { return {}; }
  int status() const { return status_; }

 private:
  int status_ = 0;
};

// The HTTP client reports a URL it cannot parse as `parse "URL": reason`, before any traffic;
// every other failure names the method first.
bool IsRequestBuildError(const Error& err) {
  return err.message().starts_with("parse \"");
}

// The first tick after `now` of a ticker started at `start`. A tick that fell due during a slow
// probe has just been taken; the ones after it were dropped, as a one-slot ticker does.
Clock::time_point NextTick(Clock::time_point start, std::chrono::nanoseconds interval,
                           Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  return Later(Later(start, interval * (elapsed / interval)), interval);
}

// What one run of service.health_command came to.
struct CommandProbe {
  bool passed = false;   // exit status 0
  bool started = false;  // the program ran at all: false when it was not found or not executable
  std::string answer;    // what the operator reads as the probe's answer
  std::string error;     // why it did not pass, without the "health_command: " in front
};

// One run of service.health_command, bounded by panel.timeout like a probe of the URL (the
// command's process group and what it started are killed past it).
// The command does not inherit `withheld` (hook_environment.h).
CommandProbe ProbeCommand(const Context& wait_ctx, const std::vector<std::string>& argv,
                          const std::vector<std::string>& withheld, std::chrono::nanoseconds limit,
                          const std::string& limit_text) {
  auto [probe_ctx, release] = Context::WithTimeout(wait_ctx, limit);
  const CancelOnExit release_on_exit(release);
  ProcessOptions options;
  options.withheld_environment = withheld;
  ProcessResult run = RunProcess(probe_ctx, argv, options);
  CommandProbe out;
  out.passed = run.status.has_value();
  out.started = run.started;
  if (out.passed) {
    out.answer = "health_command: exit status 0";
    return out;
  }
  out.error = run.status.error().message();
  if (run.started && !wait_ctx.Err() && probe_ctx.Err()) {
    out.error += " (panel.timeout " + std::string(TrimSpace(limit_text)) + " passed)";
  }
  if (std::string last = LastLine(run.output); !last.empty()) out.error += ": " + last;
  out.answer = "health_command: " + out.error;
  return out;
}

}  // namespace

Status Installer::Restart(const Context& ctx, const UpdateAction& action, bool* command_started) {
  (void)action;  // the command comes from the configuration alone
  if (command_started != nullptr) *command_started = false;
  if (config_.service.skip_restart) return {};
  std::vector<std::string> argv = config_.service.restart_command;
  if (argv.empty()) {
    argv = {"systemctl", "restart", FirstNonBlank({config_.service.name, "kolvo-node"})};
  }
  auto [run_ctx, release] = Context::WithTimeout(ctx, settings_.restart_timeout);
  const CancelOnExit release_on_exit(release);
  ProcessResult run = RunProcess(run_ctx, argv);
  if (command_started != nullptr) *command_started = run.started;
  if (run.status) return {};
  const Error& cause = run.status.error();
  std::string what = cause.message();
  if (run.started && !ctx.Err() && run_ctx.Err()) {
    what += " (service.restart_timeout " + std::string(TrimSpace(config_.service.restart_timeout)) +
            " passed)";
  }
  return Fail(Error::Wrap(
      "restart command failed: " + what + ": " + std::string(TrimSpace(run.output)), cause));
}

Status Installer::WaitHealthy(const Context& ctx, const UpdateAction& action) {
  const bool probe_url = !IsBlank(config_.service.health_url);
  const bool probe_command = !config_.service.health_command.empty();
  if (config_.service.skip_health_check || (!probe_url && !probe_command)) return {};
  // Seconds beyond what the nanosecond count holds mean the longest wait, not a wrapped one.
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max() / 1s;
  const std::chrono::nanoseconds wait =
      action.health_timeout_seconds > kMaxSeconds ? std::chrono::nanoseconds::max()
      : action.health_timeout_seconds >= 1 ? std::chrono::seconds(action.health_timeout_seconds)
                                           : settings_.health_timeout;
  const std::chrono::nanoseconds interval = settings_.health_interval;
  // With a health command the text alone does not say which probe kept failing, or how: the
  // last answer follows it.
  const auto timeout_error = [&](Error cause) {
    // The text first: argument order is unspecified, and the move could empty it.
    std::string text = "health check timeout: " + cause.message();
    if (probe_command && health_wait_ && health_wait_->probes > 0) {
      text += "; last probe: " + health_wait_->last_answer;
    }
    return Fail(Error::Wrap(std::move(text), std::move(cause)));
  };

  // The grace comes before the wait's own length: a node known to start slowly does not spend
  // its health timeout on it. A stop of the cycle ends it at once.
  health_wait_.reset();
  health_command_not_started_ = false;
  if (settings_.health_grace > std::chrono::nanoseconds::zero() &&
      ctx.WaitFor(settings_.health_grace)) {
    return timeout_error(ctx.Err().value_or(CanceledError()));
  }

  auto [wait_ctx, release] = Context::WithTimeout(ctx, wait);
  struct Release {
    Context::CancelFunc& fn;
    ~Release() { fn(); }
  } release_on_exit{release};

  const Clock::time_point start = Clock::now();
  Clock::time_point next_tick = Later(start, interval);
  health_wait_ = HealthWait{};
  int passes_in_a_row = 0;
  for (;;) {
    std::string answer;
    bool passed = true;
    if (probe_url) {
      HttpRequest request;
      request.method = "GET";
      request.url = config_.service.health_url;
      StatusOnlySink sink;
      Result<int> status = health_client_.Do(wait_ctx, request, sink);
      if (!status && IsRequestBuildError(status.error())) return Fail(status.error());
      answer = status ? "HTTP " + std::to_string(*status) : status.error().message();
      passed = status && IsSuccessStatus(*status);
    }
    // Both must pass: the command is not asked when the URL has already failed the probe.
    if (passed && probe_command) {
      CommandProbe said =
          ProbeCommand(wait_ctx, config_.service.health_command, withheld_environment_,
                       settings_.panel_timeout, config_.panel.timeout);
      passed = said.passed;
      answer = answer.empty() ? std::move(said.answer) : answer + "; " + said.answer;
      // A program this host cannot start gives no verdict on the release, now or later: the
      // wait ends here rather than at its timeout.
      if (!said.started && !wait_ctx.Done()) {
        ++health_wait_->probes;
        health_wait_->last_answer = std::move(answer);
        health_command_not_started_ = true;
        return Fail("service.health_command could not be started on this host: " + said.error);
      }
    }
    // Any failed probe is dropped, apart from what it said: only the end of the wait is an error.
    // It starts the count of passes again, so that one lucky answer of a node that is still
    // starting does not make the verdict.
    passes_in_a_row = passed ? passes_in_a_row + 1 : 0;
    if (passed && settings_.health_successes > 1) {
      answer += " (" + std::to_string(passes_in_a_row) + " of " +
                std::to_string(settings_.health_successes) + " in a row)";
    }
    if (passes_in_a_row >= settings_.health_successes) {
      ++health_wait_->probes;
      health_wait_->last_answer = std::move(answer);
      return {};
    }
    // A probe that the end of the wait cut short is no answer of the node's: the operator reads
    // what the node said last.
    if (!wait_ctx.Done() || health_wait_->probes == 0) {
      ++health_wait_->probes;
      health_wait_->last_answer = std::move(answer);
    }

    const Clock::time_point now = Clock::now();
    if (next_tick > now) {
      if (!wait_ctx.WaitUntil(next_tick)) {
        next_tick = Later(next_tick, interval);
        continue;
      }
    } else if (!wait_ctx.Done()) {
      next_tick = NextTick(start, interval, now);
      continue;
    }
    return timeout_error(wait_ctx.Err().value_or(DeadlineExceededError()));
  }
}

}  // namespace kolvo::updater
