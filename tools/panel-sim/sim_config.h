#pragma once
// The panel simulator's settings: one small YAML file. Most keys are read once at start; the
// `offer` section is read again for every update check, so an operator can change what the panel
// offers while an updater is polling it.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kolvo::panelsim {

// What the panel answers to the update check.
struct Offer {
  std::string action = "update";  // update, none, pinned; any other word is passed on as it is
  std::string version;            // the target version; required for update
  std::string file;               // a release file in releases_dir; required for update
  std::string sha256;             // empty: the file's own digest is sent
  std::string signature_file;     // a file in releases_dir sent as the signature; empty: none
  bool manifest = false;          // true: the check names a manifest that carries the download
  int reply_code = 200;           // HTTP status of the check reply
};

struct SimConfig {
  std::string listen = "127.0.0.1:8480";  // host:port; port 0 picks a free one
  std::string public_url;                 // base of the URLs handed out; empty: the request's Host
  int64_t node_id = 0;                    // the one node this panel knows
  std::string node_secret_env = "KOLVO_NODE_SECRET";  // variable that holds the node's secret
  std::string releases_dir = "releases";  // relative paths count from the file's directory
  Offer offer;
};

// Reads and checks the file. Unknown keys are errors: a misspelt key in a tool meant for trying
// things out should not pass silently.
Result<SimConfig> LoadSimConfig(const std::string& path);

// "host:port" split into its parts; IPv6 hosts are written in brackets.
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> ParseListen(const std::string& text);

}  // namespace kolvo::panelsim
