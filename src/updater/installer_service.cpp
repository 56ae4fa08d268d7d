// Restart and WaitHealthy: run the restart command under the caller's context, then probe the
// health URL on a ticker until it answers 2xx or the wait's own deadline passes.

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "updater/installer.h"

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
  if (config_.service.skip_health_check || IsBlank(config_.service.health_url)) return {};
  // Seconds beyond what the nanosecond count holds mean the longest wait, not a wrapped one.
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max() / 1s;
  const std::chrono::nanoseconds wait =
      action.health_timeout_seconds > kMaxSeconds ? std::chrono::nanoseconds::max()
      : action.health_timeout_seconds >= 1 ? std::chrono::seconds(action.health_timeout_seconds)
                                           : settings_.health_timeout;
  const std::chrono::nanoseconds interval = settings_.health_interval;

  auto [wait_ctx, release] = Context::WithTimeout(ctx, wait);
  struct Release {
    Context::CancelFunc& fn;
    ~Release() { fn(); }
  } release_on_exit{release};

  const Clock::time_point start = Clock::now();
  Clock::time_point next_tick = Later(start, interval);
  health_wait_ = HealthWait{};
  for (;;) {
    HttpRequest request;
    request.method = "GET";
    request.url = config_.service.health_url;
    StatusOnlySink sink;
    Result<int> status = health_client_.Do(wait_ctx, request, sink);
    ++health_wait_->probes;
    health_wait_->last_answer =
        status ? "HTTP " + std::to_string(*status) : status.error().message();
    if (status && IsSuccessStatus(*status)) return {};
    if (!status && IsRequestBuildError(status.error())) return Fail(status.error());
    // Any other outcome of a probe is dropped: only the end of the wait is an error.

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
    Error cause = wait_ctx.Err().value_or(DeadlineExceededError());
    // The text first: argument order is unspecified, and the move could empty it.
    std::string text = "health check timeout: " + cause.message();
    return Fail(Error::Wrap(std::move(text), std::move(cause)));
  }
}

}  // namespace kolvo::updater
