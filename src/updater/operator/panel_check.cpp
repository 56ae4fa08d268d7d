/*
 * Runs one panel query: loads the configuration, builds a Client from it, asks with the background
 * context and this build's version, and returns the answer as indented JSON, or the first failure
 * unchanged.
 */
#include "updater/operator/panel_check.h"

#include "base/context.h"
#include "buildinfo/info.h"
#include "updater/config/config.h"
#include "updater/panel/action.h"
#include "updater/panel/client.h"

namespace kolvo::updater {

Result<std::string> AskPanel(const std::string& config_path,
                             const EnvironmentFileChoice& env_file) {
  Result<Config> config = LoadConfig(config_path, env_file);
  if (!config) return Fail(config.error());
  Client client(*config);
  Result<UpdateAction> action = client.Check(Context::Background(), buildinfo::Current().version);
  if (!action) return Fail(action.error());
  return ActionToIndentedJSON(*action) + "\n";
}

}  // namespace kolvo::updater
