// The front end: stamps the build information, picks the sub-command, parses its -c option,
// loads the configuration and hands over to the code that does the work, for `run` the service
// loop. Every failure ends the process with one error line on standard error and status 1.
// Output goes straight to the descriptors so it interleaves with the logger's lines; a failed
// write is not noticed.

#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/text.h"
#include "buildinfo/info.h"
#include "buildinfo/stamp.h"
#include "updater/config/config.h"
#include "updater/config/env_file.h"
#include "updater/cycle/runner.h"
#include "updater/cycle/service_loop.h"
#include "updater/operator/config_review.h"
#include "updater/operator/host_status.h"
#include "updater/panel/action.h"
#include "updater/panel/client.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/held_releases.h"
#include "updater/state/state_dir.h"

namespace kolvo {
namespace {

constexpr std::string_view kProgram = "kolvo-node-updater";

void Usage() {
  fs::WriteOrDrop(STDOUT_FILENO,
                  "kolvo-node-updater commands:\n"
                  "  kolvo-node-updater version\n"
                  "  kolvo-node-updater check -c /etc/kolvo-node/updater.yaml\n"
                  "  kolvo-node-updater once -c /etc/kolvo-node/updater.yaml\n"
                  "  kolvo-node-updater run -c /etc/kolvo-node/updater.yaml\n");
}

// Parses the sub-command's options (the option parser writes its own messages to standard
// error) and loads the configuration file they name.
Result<updater::Config> LoadConfigFlag(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = flags.String("c", updater::kDefaultConfigPath, "updater config path");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  return updater::LoadConfig(*path, env_file.Choice());
}

Status CheckCommand(std::span<const std::string> args) {
  Result<updater::Config> config = LoadConfigFlag(args);
  if (!config) return Fail(config.error());
  updater::Client client(*config);
  Result<updater::UpdateAction> action =
      client.Check(Context::Background(), buildinfo::Current().version);
  if (!action) return Fail(action.error());
  fs::WriteOrDrop(STDOUT_FILENO, updater::ActionToIndentedJSON(*action) + "\n");
  return {};
}

// Local files only: no network, no lock, no validation beyond reading the file.
Status StatusCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = flags.String("c", updater::kDefaultConfigPath, "updater config path");
  const bool* as_json = flags.Bool("json", "print one JSON object");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  Result<updater::Config> config = updater::ReadConfigUnchecked(*path, env_file.Choice());
  if (!config) return Fail(config.error());
  const updater::HostStatus status = updater::GatherHostStatus(*config);
  fs::WriteOrDrop(STDOUT_FILENO,
                  *as_json ? updater::HostStatusJSON(status) : updater::HostStatusText(status));
  return {};
}

// The configuration as `run` would load it, and what the next update needs of this host. No
// network, no lock: safe beside a running service.
Status CheckConfigCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = flags.String("c", updater::kDefaultConfigPath, "updater config path");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (!flags.Args().empty()) return Fail("check-config takes no arguments, only -c");
  const updater::ConfigReview review = updater::ReviewConfig(*path, env_file.Choice());
  fs::WriteOrDrop(STDOUT_FILENO, updater::ConfigReviewText(*path, review));
  if (!review.errors.empty()) {
    return Fail(*path + " has " + std::to_string(review.errors.size()) +
                (review.errors.size() == 1 ? " error" : " errors"));
  }
  return {};
}

// Puts a backup back and holds the release it leaves.
Status RollbackCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = flags.String("c", updater::kDefaultConfigPath, "updater config path");
  const std::string* to = flags.String("to", "", "the backup to go back to (default: the newest)");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (!flags.Args().empty()) return Fail("rollback takes no arguments, only -c and -to");
  if (flags.IsSet("to") && to->empty()) {
    return Fail("-to is empty: name a backup, or leave it out for the newest");
  }
  Result<updater::Config> config = updater::LoadConfigWithoutSecret(*path, env_file.Choice());
  if (!config) return Fail(config.error());
  Logger logger(STDOUT_FILENO, LogLevel::kInfo);
  updater::Runner runner(logger, *config);
  Result<std::string> done = runner.RollBackByOperator(Context::Background(), *to);
  if (!done) return Fail(done.error());
  fs::WriteOrDrop(STDOUT_FILENO, *done);
  return {};
}

// Ends holds: of one version, or every one with -all.
Status UnholdCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = flags.String("c", updater::kDefaultConfigPath, "updater config path");
  const bool* all = flags.Bool("all", "end every hold");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  const std::span<const std::string> rest = flags.Args();
  if (*all == !rest.empty() || rest.size() > 1) {
    return Fail("unhold takes one VERSION, or -all");
  }
  const std::string version = *all ? "" : rest.front();
  if (!*all && IsBlank(version)) return Fail("unhold takes one VERSION, or -all");
  Result<updater::Config> config = updater::ReadConfigUnchecked(*path, env_file.Choice());
  if (!config) return Fail(config.error());
  // The held releases belong to whichever cycle holds the state directory.
  Result<updater::StateDir> state = updater::StateDir::Open(config->paths.state_dir);
  if (!state) return Fail(state.error());
  Result<InstanceLock> lock = updater::LockStateDirectory(state->path());
  if (!lock) return Fail(lock.error());
  (void)state->AdoptOldLayout(config->paths.work_dir);
  Result<std::vector<updater::HeldRelease>> released = updater::ReleaseHolds(*state, version);
  if (!released) return Fail(released.error());
  if (released->empty()) {
    return Fail(*all ? std::string("no release is held") : "no hold for " + version);
  }
  std::string out;
  for (const updater::HeldRelease& r : *released) {
    out += "released " + r.version + " (sha256 " + r.sha256 + ", " +
           (r.by_operator ? "rolled back by the operator" : "failed here") + " at " +
           updater::FormatUTC(r.failed_at) + ")\n";
  }
  fs::WriteOrDrop(STDOUT_FILENO, out);
  return {};
}

Status OnceCommand(std::span<const std::string> args) {
  Result<updater::Config> config = LoadConfigFlag(args);
  if (!config) return Fail(config.error());
  Logger logger(STDOUT_FILENO, LogLevel::kInfo);
  updater::Runner runner(logger, *config);
  return runner.RunOnce(Context::Background());
}

Status RunCommand(std::span<const std::string> args) {
  // Blocked here, before any other thread exists, so that every thread inherits the mask; until
  // the loop binds them, the signals keep their default action.
  ShutdownSignals signals;
  Result<updater::Config> config = LoadConfigFlag(args);
  if (!config) return Fail(config.error());
  // A state directory that is unsafe to use stops the service before its first request.
  if (Result<updater::StateDir> state = updater::StateDir::Open(config->paths.state_dir); !state) {
    return Fail(state.error());
  }
  updater::RunService(*config, signals);
  return {};
}

Status Dispatch(std::span<const std::string> args) {
  if (args.size() < 2) {
    Usage();
    return {};
  }
  const std::string& command = args[1];
  std::span<const std::string> rest = args.subspan(2);
  if (command == "run") return RunCommand(rest);
  if (command == "once") return OnceCommand(rest);
  if (command == "check") return CheckCommand(rest);
  if (command == "status") return StatusCommand(rest);
  if (command == "check-config") return CheckConfigCommand(rest);
  if (command == "rollback") return RollbackCommand(rest);
  if (command == "unhold") return UnholdCommand(rest);
  if (command == "version") {
    const buildinfo::BuildInfo info = buildinfo::Current();
    fs::WriteOrDrop(STDOUT_FILENO, std::string(kProgram) + " " + info.version +
                                       " commit=" + info.commit + " built_at=" + info.built_at +
                                       " go=" + info.toolchain_version +
                                       " platform=" + info.platform + "\n");
    return {};
  }
  Usage();
  return Fail("unknown command " + command);
}

}  // namespace
}  // namespace kolvo

int main(int argc, char** argv) {
  kolvo::buildinfo::Set(kolvo::buildinfo::kStampedVersion, kolvo::buildinfo::kStampedCommit,
                        kolvo::buildinfo::kStampedBuiltAt);
  kolvo::SetProcessSignalDefaults();
  const std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
  if (kolvo::Status result = kolvo::Dispatch(args); !result) {
    kolvo::fs::WriteOrDrop(STDERR_FILENO,
                           std::string(kolvo::kProgram) + ": " + result.error().message() + "\n");
    return 1;
  }
  return 0;
}
