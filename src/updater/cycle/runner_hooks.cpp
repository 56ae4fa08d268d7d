// The install hooks within a cycle: service.pre_install between the verification and the
// backup, with its deferrals bounded by service.defer_limit, and service.post_install after the
// verdict. What each came to is kept for the state file and the metrics.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "updater/cycle/runner.h"
#include "updater/state/held_releases.h"
#include "updater/state/hook_deferral.h"

namespace kolvo::updater {

namespace {

// A duration setting as the operator wrote it, or its default's text when it is left empty.
std::string SettingText(const std::string& text, const char* fallback) {
  const std::string_view trimmed = TrimSpace(text);
  return trimmed.empty() || ParseDuration(text, std::chrono::nanoseconds::zero()).count() == 0
             ? fallback
             : std::string(trimmed);
}

constexpr std::string_view OutcomeWord(HookRun::Outcome outcome) {
  switch (outcome) {
    case HookRun::Outcome::kPassed:
      return "passed";
    case HookRun::Outcome::kDeferred:
      return "deferred";
    case HookRun::Outcome::kFailed:
      break;
  }
  return "failed";
}

}  // namespace

std::optional<Status> Runner::PreInstall(const Context& ctx, const std::string& current,
                                         const UpdateAction& action,
                                         const updater::Download& download) {
  const std::string& target = action.version;
  std::optional<HookRun> run =
      installer_.PreInstall(ctx, HookSubject{target, download.staging_path, download.digest});
  if (!run) return std::nullopt;
  const auto now = std::chrono::system_clock::now();

  // What is installed must be what was verified: a hook that wrote to the release, or put
  // another file under its name, fails the update whatever it said.
  if (run->outcome != HookRun::Outcome::kFailed) {
    if (Status same = CheckUnchanged(download); !same) {
      NoteHook("pre_install", OutcomeWord(HookRun::Outcome::kFailed),
               run->summary + "; " + same.error().message());
      return ReportFailed(
          ctx, "pre_install_failed", current, target,
          Error("pre_install hook changed the verified release: " + same.error().message()),
          download.digest);
    }
  }

  if (run->outcome == HookRun::Outcome::kPassed) {
    NoteHook("pre_install", OutcomeWord(run->outcome), run->summary);
    if (Status cleared = ClearHookDeferral(state_); !cleared) {
      logger_.Warn("hook deferral not cleared", {{"error", cleared.error()}});
    }
    return std::nullopt;
  }
  if (run->outcome == HookRun::Outcome::kFailed) {
    NoteHook("pre_install", OutcomeWord(run->outcome), run->summary);
    return ReportFailed(ctx, "pre_install_failed", current, target,
                        Error("pre_install hook failed: " + run->summary), download.digest);
  }

  // Deferred: for at most service.defer_limit from the first deferral of this same release.
  Result<HookDeferral> deferral = RecordHookDeferral(state_, target, download.digest, now);
  if (!deferral) {
    logger_.Warn("hook deferral not recorded", {{"error", deferral.error()}});
    deferral = HookDeferral{target, download.digest, now};
  }
  const auto until =
      deferral->since +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(settings_.defer_limit);
  if (now >= until) {
    // A node that is never idle must still update: the hook has had its time.
    NoteHook("pre_install", OutcomeWord(run->outcome),
             run->summary + "; deferral ignored: service.defer_limit " +
                 SettingText(config_.service.defer_limit, "24h") + " passed since " +
                 FormatUTC(deferral->since));
    if (Status cleared = ClearHookDeferral(state_); !cleared) {
      logger_.Warn("hook deferral not cleared", {{"error", cleared.error()}});
    }
    return std::nullopt;
  }
  NoteHook("pre_install", OutcomeWord(run->outcome),
           run->summary + "; deferred since " + FormatUTC(deferral->since) + ", at most until " +
               FormatUTC(until) + " (service.defer_limit)");
  RecordStaged(action, download.digest);
  cycle_reason_ = "deferred_by_hook";
  StatusReport deferred;
  deferred.status = "no_update";
  deferred.version = current;
  deferred.target_version = target;
  deferred.binary_sha256 = download.digest;
  deferred.detail = !run->last_error_line.empty()
                        ? run->last_error_line
                        : "deferred by service.pre_install (exit status 75)";
  Report(ctx, deferred);
  return Status();
}

void Runner::PostInstall(const UpdateAction& action, const updater::Download& download,
                         std::string_view result) {
  // Not under the cycle's context: a hook that undoes what pre_install did must also run after
  // a stop that ended in a rollback. service.hook_timeout bounds it.
  std::optional<HookRun> run = installer_.PostInstall(
      Context::Background(), HookSubject{action.version, download.staging_path, download.digest},
      result);
  if (run) NoteHook("post_install", OutcomeWord(run->outcome), run->summary);
}

void Runner::NoteHook(std::string_view hook, std::string_view outcome, const std::string& summary) {
  const auto now = std::chrono::system_clock::now();
  const bool pre = hook == "pre_install";
  (pre ? pre_install_note_ : post_install_note_) =
      HookNote{now, std::string(outcome) + ": " + summary};
  (pre ? figures_.last_pre_install : figures_.last_post_install) =
      CycleFigures::HookResult{std::string(outcome), now};
}

}  // namespace kolvo::updater
