#pragma once
// The host's own time zone, named as the tz database names it, found where the system keeps it:
// the TZ variable first, then /etc/localtime as a link into the zoneinfo tree, then
// /etc/timezone, and for an /etc/localtime that is a copy, the zone whose file holds the same
// bytes. A host whose zone cannot be told this way is an error, never a silent UTC: windows read
// on the wrong clock open hours off.

#include <optional>
#include <string>

#include "base/error.h"

namespace kolvo::updater {

// Where the zone is looked for; the system's places unless a test names others.
struct HostZoneSources {
  std::optional<std::string> tz;  // the TZ variable; nothing when it is not set
  std::string localtime = "/etc/localtime";
  std::string timezone = "/etc/timezone";
  std::string zoneinfo = "/usr/share/zoneinfo";

  // The system's places and this process's TZ.
  static HostZoneSources FromSystem();
};

// The zone's name in the tz database ("Europe/Berlin"). Errors say what each place held.
Result<std::string> FindHostZone(const HostZoneSources& sources);

}  // namespace kolvo::updater
