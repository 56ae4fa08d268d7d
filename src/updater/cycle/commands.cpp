/*
 * Entry points for `once`, `run` and `rollback`. Each loads the configuration first and returns
 * its error unchanged. `once` and `rollback` log to standard output at info level. `run` blocks
 * signals, takes the service lock and checks the state directory before handing control to
 * RunService.
 */
#include "updater/cycle/commands.h"

#include <unistd.h>

#include "base/context.h"
#include "base/log.h"
#include "base/signals.h"
#include "updater/config/config.h"
#include "updater/cycle/runner.h"
#include "updater/cycle/service_loop.h"
#include "updater/cycle/terminal_progress.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {

Status UpdateOnce(const std::string& config_path, const EnvironmentFileChoice& env_file) {
  Result<Config> config = LoadConfig(config_path, env_file);
  if (!config) return Fail(config.error());
  Logger logger(STDOUT_FILENO, LogLevel::kInfo);
  Runner runner(logger, *config);
  // Declared after `runner` and bound to it before RunOnce, so it is destroyed before the runner.
  TerminalProgress terminal(runner, STDERR_FILENO);
  return runner.RunOnce(Context::Background());
}

Status Serve(const std::string& config_path, const EnvironmentFileChoice& env_file) {
  // Blocked here, before any other thread exists, so that every thread inherits the mask; until
  // the loop binds them, the signals keep their default action.
  ShutdownSignals signals;
  Result<Config> config = LoadConfig(config_path, env_file);
  if (!config) return Fail(config.error());
  // `serving` holds the lock until Serve returns, which covers all of RunService; a second `run`
  // fails here.
  Result<InstanceLock> serving = LockService(config->paths.current_binary);
  if (!serving) return Fail(serving.error());
  // The opened directory is discarded; only whether it can be opened matters here.
  if (Result<StateDir> state = StateDir::Open(config->paths.state_dir); !state) {
    return Fail(state.error());
  }
  RunService(*config, env_file, signals);
  return {};
}

Result<std::string> OperatorRollback(const std::string& config_path,
                                     const EnvironmentFileChoice& env_file, const std::string& to) {
  // A blank node secret does not fail this load; the rollback then goes ahead without reporting to
  // the panel.
  Result<Config> config = LoadConfigWithoutSecret(config_path, env_file);
  if (!config) return Fail(config.error());
  Logger logger(STDOUT_FILENO, LogLevel::kInfo);
  Runner runner(logger, *config);
  return runner.RollBackByOperator(Context::Background(), to);
}

}  // namespace kolvo::updater
