/*
 * Builds the HttpTransport for each kind of request: panel settings trimmed of surrounding
 * whitespace, downloads adding a receive rate to them, the health probe starting from defaults.
 */
#include "updater/panel/transports.h"

#include "base/text.h"

namespace kolvo::updater {

HttpTransport PanelTransport(const Config& config) {
  HttpTransport transport;
  // Left unset when blank, unlike the empty string HealthTransport sets explicitly.
  if (!IsBlank(config.panel.proxy)) transport.proxy = std::string(TrimSpace(config.panel.proxy));
  transport.ca_file = std::string(TrimSpace(config.panel.ca_file));
  transport.proxy_ca_file = std::string(TrimSpace(config.panel.proxy_ca_file));
  transport.client_cert = std::string(TrimSpace(config.panel.client_cert));
  transport.client_key = std::string(TrimSpace(config.panel.client_key));
  return transport;
}

HttpTransport DownloadTransport(const Config& config, const Settings& settings) {
  HttpTransport transport = PanelTransport(config);
  transport.max_receive_rate = settings.download_rate_limit;
  return transport;
}

HttpTransport HealthTransport() {
  HttpTransport transport;
  transport.proxy = "";
  return transport;
}

}  // namespace kolvo::updater
