/*
 * Joins the fields of buildinfo::Current() into the one version line; the go= key carries
 * toolchain_version.
 */
#include "updater/operator/version.h"

#include "buildinfo/info.h"

namespace kolvo::updater {

std::string VersionLine() {
  const buildinfo::BuildInfo info = buildinfo::Current();
  return "kolvo-node-updater " + info.version + " commit=" + info.commit +
         " built_at=" + info.built_at + " go=" + info.toolchain_version +
         " platform=" + info.platform + "\n";
}

}  // namespace kolvo::updater
