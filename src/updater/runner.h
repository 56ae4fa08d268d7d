#pragma once
// One update cycle: check, manifest, download, verify, back up, install, restart, health wait,
// with a status report at every stage and a rollback when a step after the backup fails.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "updater/action.h"
#include "updater/client.h"
#include "updater/config.h"
#include "updater/installer.h"

namespace kolvo::updater {

class Runner {
 public:
  Runner(Logger& logger, const Config& config);

  // One cycle, holding the cycle lock of the installed binary throughout. A cycle that finds the
  // lock taken fails at once and reports nothing: the cycle that holds it reports.
  Status RunOnce(const Context& ctx);

  // Called with a short text for each stage the cycle reaches ("checking", "downloading 1.4.2",
  // "healthy 1.4.2"), on the thread that runs the cycle.
  void OnStage(std::function<void(const std::string&)> listener) {
    on_stage_ = std::move(listener);
  }

 private:
  Status RunLocked(const Context& ctx);
  // Runs on its own time limits, not on the cycle's context: a cycle stopped during the restart
  // or the health wait must still leave the node running the binary that is on disk, and tell the
  // panel so.
  Status Rollback(const std::string& backup_path, const std::string& current_version,
                  const Error& cause, const UpdateAction& action);
  void Report(const Context& ctx, const StatusReport& report);
  // Reports `failed` with the cause and hands the cause back as the cycle's error.
  Status ReportFailed(const Context& ctx, const std::string& current, const std::string& target,
                      const Error& cause, const std::string& digest = {});

  Config config_;
  Client client_;
  Installer installer_;
  Logger& logger_;
  std::function<void(const std::string&)> on_stage_;
};

}  // namespace kolvo::updater
