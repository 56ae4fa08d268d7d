#pragma once
// One update cycle: check, manifest, download, verify, back up, install, restart, health wait,
// with a status report at every stage and a rollback when a step after the backup fails.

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

  Status RunOnce(const Context& ctx);

 private:
  Status Rollback(const Context& ctx, const std::string& backup_path,
                  const std::string& current_version, const Error& cause,
                  const UpdateAction& action);
  void Report(const Context& ctx, const StatusReport& report);
  // Reports `failed` with the cause and hands the cause back as the cycle's error.
  Status ReportFailed(const Context& ctx, const std::string& current, const std::string& target,
                      const Error& cause, const std::string& digest = {});

  Config config_;
  Client client_;
  Installer installer_;
  Logger& logger_;
};

}  // namespace kolvo::updater
