#pragma once
// What service.pre_install, service.post_install and service.health_command must not inherit from
// the updater: the variables the configuration refers to, which hold its secrets (the node secret,
// a proxy with its password), and the proxy variables. The release being installed is one of
// these programs' own choosing, or is the health command itself: none of them needs a secret.

#include <string>
#include <vector>

#include "updater/config/config.h"

namespace kolvo::updater {

// The proxy variables withheld: every form libcurl or another program may read a password from.
// no_proxy and NO_PROXY hold none and stay.
inline constexpr const char* kWithheldProxyVariables[] = {
    "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
};

// The names of every variable the configuration's text refers to ($NAME, ${NAME}, as its
// expansion reads them, comments included), then kWithheldProxyVariables; each once.
std::vector<std::string> WithheldVariables(const Config& config);

}  // namespace kolvo::updater
