/*
 * Reads the configuration without validation, gathers the host status from it, and renders that
 * status as JSON or as text; a failed read is passed on unchanged.
 */
#include "updater/operator/status_report.h"

#include "updater/config/config.h"
#include "updater/operator/host_status.h"

namespace kolvo::updater {

Result<std::string> StatusReport(const std::string& config_path,
                                 const EnvironmentFileChoice& env_file, bool as_json) {
  Result<Config> config = ReadConfigUnchecked(config_path, env_file);
  if (!config) return Fail(config.error());
  const HostStatus status = GatherHostStatus(*config);
  return as_json ? HostStatusJSON(status) : HostStatusText(status);
}

}  // namespace kolvo::updater
