// The front door: stamps the build information and looks the sub-command up in a table. Each
// entry parses its own flags and calls one function of updater/, whose text it prints; what a
// command does, the locks it takes and the files it reads live there. Every failure ends the
// process with one error line on standard error and status 1. Output goes straight to the
// descriptors so it interleaves with the logger's lines; a failed write is not noticed.

#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/signals.h"
#include "base/text.h"
#include "buildinfo/info.h"
#include "buildinfo/stamp.h"
#include "updater/config/config.h"
#include "updater/config/env_file.h"
#include "updater/cycle/commands.h"
#include "updater/operator/config_review.h"
#include "updater/operator/panel_check.h"
#include "updater/operator/status_report.h"
#include "updater/operator/unhold.h"
#include "updater/operator/version.h"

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

// Writes what a command returned to standard output, or hands its error on.
Status Print(const Result<std::string>& out) {
  if (!out) return Fail(out.error());
  fs::WriteOrDrop(STDOUT_FILENO, *out);
  return {};
}

// The -c option every command takes. The option parser writes its own messages to standard error.
const std::string* ConfigFlag(FlagSet& flags) {
  return flags.String("c", updater::kDefaultConfigPath, "updater config path");
}

// The configuration file and the environment file of a command with only -c and --env-file.
struct ConfigFiles {
  std::string path;
  updater::EnvironmentFileChoice env_file;
};
Result<ConfigFiles> ConfigFilesFlags(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = ConfigFlag(flags);
  // Unlisted: the usage block of check, once and run names -c alone.
  const updater::EnvFileFlag env_file(flags, /*listed=*/false);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  return ConfigFiles{*path, env_file.Choice()};
}

Status VersionCommand(std::span<const std::string> /*args*/) {
  fs::WriteOrDrop(STDOUT_FILENO, updater::VersionLine());
  return {};
}

Status CheckCommand(std::span<const std::string> args) {
  Result<ConfigFiles> files = ConfigFilesFlags(args);
  if (!files) return Fail(files.error());
  return Print(updater::AskPanel(files->path, files->env_file));
}

Status OnceCommand(std::span<const std::string> args) {
  Result<ConfigFiles> files = ConfigFilesFlags(args);
  if (!files) return Fail(files.error());
  return updater::UpdateOnce(files->path, files->env_file);
}

Status RunCommand(std::span<const std::string> args) {
  Result<ConfigFiles> files = ConfigFilesFlags(args);
  if (!files) return Fail(files.error());
  return updater::Serve(files->path, files->env_file);
}

Status StatusCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = ConfigFlag(flags);
  const bool* as_json = flags.Bool("json", "print one JSON object");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  return Print(updater::StatusReport(*path, env_file.Choice(), *as_json));
}

Status CheckConfigCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = ConfigFlag(flags);
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (!flags.Args().empty()) return Fail("check-config takes no arguments, only -c");
  const updater::ConfigCheck check = updater::CheckConfig(*path, env_file.Choice());
  fs::WriteOrDrop(STDOUT_FILENO, check.report);
  return check.result;
}

Status RollbackCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = ConfigFlag(flags);
  const std::string* to = flags.String("to", "", "the backup to go back to (default: the newest)");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (!flags.Args().empty()) return Fail("rollback takes no arguments, only -c and -to");
  if (flags.IsSet("to") && to->empty()) {
    return Fail("-to is empty: name a backup, or leave it out for the newest");
  }
  return Print(updater::OperatorRollback(*path, env_file.Choice(), *to));
}

// Ends holds: of one version, or every one with -all (an empty version for updater::Unhold).
Status UnholdCommand(std::span<const std::string> args) {
  FlagSet flags{std::string(kProgram)};
  const std::string* path = ConfigFlag(flags);
  const bool* all = flags.Bool("all", "end every hold");
  const updater::EnvFileFlag env_file(flags);
  if (Status parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  const std::span<const std::string> rest = flags.Args();
  if (*all == !rest.empty() || rest.size() > 1) return Fail("unhold takes one VERSION, or -all");
  const std::string version = *all ? "" : rest.front();
  if (!*all && IsBlank(version)) return Fail("unhold takes one VERSION, or -all");
  return Print(updater::Unhold(*path, env_file.Choice(), version));
}

struct Command {
  std::string_view name;
  Status (*run)(std::span<const std::string> args);  // the arguments after the command's name
};

constexpr Command kCommands[] = {
    {"version", VersionCommand},   {"check", CheckCommand},   {"once", OnceCommand},
    {"run", RunCommand},           {"status", StatusCommand}, {"check-config", CheckConfigCommand},
    {"rollback", RollbackCommand}, {"unhold", UnholdCommand},
};

// No command prints the usage and succeeds; an unknown one prints it and fails.
Status Dispatch(std::span<const std::string> args) {
  if (args.size() < 2) {
    Usage();
    return {};
  }
  for (const Command& command : kCommands) {
    if (args[1] == command.name) return command.run(args.subspan(2));
  }
  Usage();
  return Fail("unknown command " + args[1]);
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
