// The install hooks: service.pre_install before the backup and service.post_install after the
// verdict. Each is a program with its arguments, no shell, told about the release through its
// environment and bounded by service.hook_timeout. What a hook says on standard error is its
// reason; its last line is what the panel and the operator read.

#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "updater/install/installer.h"

namespace kolvo::updater {

std::optional<HookRun> Installer::PreInstall(const Context& ctx, const HookSubject& subject) {
  if (config_.service.pre_install.empty()) return std::nullopt;
  return RunHook(ctx, config_.service.pre_install, subject, {}, /*may_defer=*/true);
}

std::optional<HookRun> Installer::PostInstall(const Context& ctx, const HookSubject& subject,
                                              std::string_view result) {
  if (config_.service.post_install.empty()) return std::nullopt;
  return RunHook(ctx, config_.service.post_install, subject, result, /*may_defer=*/false);
}

HookRun Installer::RunHook(const Context& ctx, const std::vector<std::string>& argv,
                           const HookSubject& subject, std::string_view result, bool may_defer) {
  ProcessOptions options;
  options.separate_error_output = true;
  options.withheld_environment = withheld_environment_;
  options.environment = {
      {"KOLVO_TARGET_VERSION", subject.target_version},
      {"KOLVO_CURRENT_BINARY", config_.paths.current_binary},
      {"KOLVO_STAGED_FILE", subject.staged_file},
      {"KOLVO_RELEASE_SHA256", subject.sha256},
  };
  if (!result.empty()) options.environment.emplace_back("KOLVO_RESULT", std::string(result));

  auto [run_ctx, release] = Context::WithTimeout(ctx, settings_.hook_timeout);
  const CancelOnExit release_on_exit(release);
  // The wait ends with the hook itself: something it left running in a session of its own may
  // hold its standard error open, and is not waited for.
  ProcessResult run = RunProcess(run_ctx, argv, options);

  HookRun out;
  out.last_error_line = LastLine(run.error_output);
  if (run.exit_code == 0) {
    out.summary = "exit status 0";
  } else {
    // A stop of the cycle fails the hook too; its status says so, not the hook's word.
    out.outcome = may_defer && run.exit_code == kHookDeferExit ? HookRun::Outcome::kDeferred
                                                               : HookRun::Outcome::kFailed;
    out.summary = run.status.error().message();
    if (run.started && !ctx.Err() && run_ctx.Err()) {
      out.summary +=
          " (service.hook_timeout " + FormatDuration(settings_.hook_timeout) + " passed)";
    }
  }
  if (!out.last_error_line.empty()) out.summary += ": " + out.last_error_line;
  return out;
}

}  // namespace kolvo::updater
