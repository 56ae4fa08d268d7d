#pragma once
// The certificate and key files the network settings name, checked when the configuration loads:
// a missing bundle or a key anyone may read is a configuration error at start, not a TLS failure
// at the first poll.

#include "base/error.h"
#include "updater/config/config.h"

namespace kolvo::updater {

// panel.ca_file, panel.proxy_ca_file and panel.client_cert must hold PEM certificates;
// panel.client_key must be a regular file of root or this process's user that nobody else may read
// or write, hold a PEM private key that needs no passphrase, and match the certificate. Errors name
// the setting and the file; they never show what the key file holds.
Status CheckTLSFiles(const PanelConfig& panel);

}  // namespace kolvo::updater
