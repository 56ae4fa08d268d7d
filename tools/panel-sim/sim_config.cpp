/*
 * Loads the simulator's YAML settings into SimConfig through a table of key-to-setter closures per
 * mapping. Each closure converts one value and writes it into its field. ReadMapping walks a
 * mapping, refusing unknown keys, and stops at the first bad key or value with its line. The offer
 * section is captured during the top-level pass and read in a second pass under the "offer."
 * prefix. Check then applies cross-field rules, after which a relative releases_dir is resolved
 * and public_url trimmed; ParseListen is shared with Panel::Bind.
 */
#include "sim_config.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string_view>

#include "base/fs.h"

namespace kolvo::panelsim {
namespace {

using Setter = std::function<std::string(const YAML::Node&)>;  // returns a problem, or ""

std::string Where(const YAML::Node& node, std::string_view key) {
  return "line " + std::to_string(node.Mark().line + 1) + ": " + std::string(key);
}

bool IsAbsent(const YAML::Node& node) {
  // Tag "?" marks a plain, unquoted scalar, so `version: "null"` stays the text null, while an
  // empty value or a bare ~ or null leaves the field at its default.
  return node.IsNull() || (node.IsScalar() && node.Tag() == "?" &&
                           (node.Scalar() == "~" || node.Scalar() == "null"));
}

Setter Text(std::string& out) {
  // Any scalar is accepted as its text, so `version: 1.4` gives "1.4".
  return [&out](const YAML::Node& node) -> std::string {
    if (IsAbsent(node)) return "";
    if (!node.IsScalar()) return "expected a text";
    out = node.Scalar();
    return "";
  };
}

template <typename Int>
Setter Integer(Int& out) {
  return [&out](const YAML::Node& node) -> std::string {
    if (IsAbsent(node)) return "";
    try {
      // Requiring a plain scalar refuses quoted numbers such as "7"; text that does not convert to
      // Int throws and is reported as not an integer.
      if (node.IsScalar() && node.Tag() == "?") {
        out = node.as<Int>();
        return "";
      }
    } catch (const YAML::Exception&) {
    }
    return "expected an integer";
  };
}

Setter Boolean(bool& out) {
  return [&out](const YAML::Node& node) -> std::string {
    if (IsAbsent(node)) return "";
    try {
      // Accepts only yaml-cpp's unquoted boolean spellings; a quoted "true" is refused.
      if (node.IsScalar() && node.Tag() == "?") {
        out = node.as<bool>();
        return "";
      }
    } catch (const YAML::Exception&) {
    }
    return "expected true or false";
  };
}

// Applies `fields` to the mapping `node`; the first problem found is returned.
std::string ReadMapping(const YAML::Node& node, const std::string& prefix,
                        const std::map<std::string, Setter>& fields) {
  // An empty document or section is not an error: the defaults stand, and Check decides whether
  // they suffice.
  if (IsAbsent(node)) return "";
  if (!node.IsMap()) return Where(node, prefix.empty() ? "document" : prefix) + ": expected keys";
  for (const auto& entry : node) {
    const std::string key = entry.first.Scalar();
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    auto field = fields.find(key);
    if (field == fields.end()) return Where(entry.first, path) + ": unknown key";
    if (std::string problem = field->second(entry.second); !problem.empty()) {
      return Where(entry.second, path) + ": " + problem;
    }
  }
  return "";
}

std::string Check(const SimConfig& c) {
  if (c.node_id <= 0) return "node_id must be > 0";
  if (c.node_secret_env.empty()) return "node_secret_env must name an environment variable";
  // ParseListen runs a second time only to fetch the error text for the message.
  if (!ParseListen(c.listen)) return "listen: " + ParseListen(c.listen).error().message();
  if (c.offer.reply_code < 100 || c.offer.reply_code > 599) {
    return "offer.reply_code must be an HTTP status from 100 to 599";
  }
  if (c.offer.action == "update") {
    if (c.offer.version.empty()) return "offer.version is required for an update";
    if (c.offer.file.empty()) return "offer.file is required for an update";
    // Only a plain name: the file is looked up in releases_dir and served from there.
    if (c.offer.file.find('/') != std::string::npos || c.offer.file == "." ||
        c.offer.file == "..") {
      return "offer.file must be a file name in releases_dir, without \"/\"";
    }
    const std::string& sig = c.offer.signature_file;
    if (sig.find('/') != std::string::npos || sig == "." || sig == "..") {
      return "offer.signature_file must be a file name in releases_dir, without \"/\"";
    }
  }
  return "";
}

}  // namespace

Result<ListenAddress> ParseListen(const std::string& text) {
  // Splitting at the last colon handles IPv6: "[::1]:8080" gives host "::1" and port 8080, and so
  // does the unbracketed "::1:8080". An empty host, as in ":8080", is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Fail("expected host:port, got \"" + text + "\"");
  ListenAddress address;
  address.host = text.substr(0, colon);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  // At most five digits keeps stoi within int before the 65535 check; port 0 is allowed and makes
  // Bind choose a free port.
  if (address.host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return Fail("expected host:port, got \"" + text + "\"");
  }
  address.port = std::stoi(port);
  return address;
}

Result<SimConfig> LoadSimConfig(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text) return Fail(text.error());
  SimConfig config;
  Offer& offer = config.offer;
  std::string problem;
  try {
    const YAML::Node root = YAML::Load(*text);
    YAML::Node offer_node;
    problem = ReadMapping(root, "",
                          {{"listen", Text(config.listen)},
                           {"public_url", Text(config.public_url)},
                           {"node_id", Integer(config.node_id)},
                           {"node_secret_env", Text(config.node_secret_env)},
                           {"releases_dir", Text(config.releases_dir)},
                           {"offer", [&offer_node](const YAML::Node& node) {
                              offer_node = node;
                              return std::string();
                            }}});
    if (problem.empty() && offer_node) {
      problem = ReadMapping(offer_node, "offer",
                            {{"action", Text(offer.action)},
                             {"version", Text(offer.version)},
                             {"file", Text(offer.file)},
                             {"sha256", Text(offer.sha256)},
                             {"signature_file", Text(offer.signature_file)},
                             {"manifest", Boolean(offer.manifest)},
                             {"reply_code", Integer(offer.reply_code)}});
    }
  } catch (const YAML::Exception& e) {
    // Parse errors from yaml-cpp carry a 0-based mark as well, turned into the same "line N" form.
    problem = e.mark.is_null() ? e.msg : "line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  if (problem.empty()) problem = Check(config);
  if (!problem.empty()) return Fail(path + ": " + problem);
  // A relative releases_dir is taken from the settings file's directory. With "conf/sim.yaml",
  // releases_dir "rel" and working directory /srv, it becomes /srv/conf/rel. If absolute() fails,
  // the path is used as given.
  if (!config.releases_dir.empty() && config.releases_dir.front() != '/') {
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    config.releases_dir = fs::Join({fs::Dir(ec ? path : absolute), config.releases_dir});
  }
  while (config.public_url.size() > 1 && config.public_url.back() == '/') {
    config.public_url.pop_back();
  }
  return config;
}

}  // namespace kolvo::panelsim
