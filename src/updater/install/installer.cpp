/*
 * Builds the installer's two HTTP clients and holds the helpers for file names and time stamps.
 * Members initialise in header declaration order, so settings_ is resolved before the clients that
 * read it are built.
 */
#include "updater/install/installer.h"

#include <chrono>
#include <ctime>

#include "base/text.h"
#include "updater/install/hook_environment.h"
#include "updater/panel/transports.h"

namespace kolvo::updater {

using namespace std::chrono_literals;

namespace {

// Release downloads get the download timeout and a stall limit; health probes use the panel
// timeout and no stall limit.
HttpClient DownloadClient(const Config& config, const Settings& settings) {
  HttpClient client(settings.download_timeout);
  client.SetStallLimit(settings.download_stall);
  client.SetTransport(DownloadTransport(config, settings));
  return client;
}

HttpClient HealthClient(const Settings& settings) {
  HttpClient client(settings.panel_timeout);
  client.SetTransport(HealthTransport());
  return client;
}

}  // namespace

Installer::Installer(const Config& config)
    : config_(config),
      settings_(Resolve(config)),
      withheld_environment_(WithheldVariables(config)),
      health_client_(HealthClient(settings_)),
      download_client_(DownloadClient(config_, settings_)) {}

std::string SafeFilePart(std::string_view text) {
  std::string_view rest = TrimSpace(text);
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    // An invalid byte decodes as one character of length 1, so it becomes one "_" as well.
    const auto [c, len] = DecodeRune(rest);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    rest.remove_prefix(len);
  }
  // For example, "v1/2 β" becomes "v1_2__", and an all-blank text becomes "unknown".
  return out.empty() ? "unknown" : out;
}

std::string CompactUTCStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  // The format yields 16 characters, well within buf; n is the count strftime wrote, 0 if they did
  // not fit.
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace kolvo::updater
