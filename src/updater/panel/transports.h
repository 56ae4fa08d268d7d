#pragma once
// How each kind of request reaches its server: the panel, manifests and releases through the
// configured proxy and trust, the node's own health endpoint always directly.

#include "base/http.h"
#include "updater/config/config.h"

namespace kolvo::updater {

// panel.proxy (blank: the environment's proxy variables), panel.ca_file, panel.proxy_ca_file and
// the client certificate: for panel calls and manifests.
HttpTransport PanelTransport(const Config& config);
// The panel's transport and panel.download_rate_limit: for release downloads.
HttpTransport DownloadTransport(const Config& config, const Settings& settings);
// The health probe asks the node on this host: never a proxy, whatever the environment says, and
// the system trust store.
HttpTransport HealthTransport();

}  // namespace kolvo::updater
