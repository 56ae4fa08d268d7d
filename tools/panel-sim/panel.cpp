/*
 * Implements the simulated panel's HTTP side. The constructor routes the check, manifest and
 * status paths through Authorize to their handlers, and routes release downloads straight to
 * HandleRelease. Bind must succeed before Serve, which blocks until Stop. The check and manifest
 * handlers re-read the settings file on each request to get the current offer, and hash the
 * release file when the offer gives no digest. Status reports record each node's healthy version
 * in a map guarded by mu_, and the check handler reads that map to answer "none" for a release the
 * node already runs.
 */
#include "panel.h"

#include <openssl/crypto.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/sha256.h"

namespace kolvo::panelsim {
namespace {

// This prefix is shared by the route patterns, the manifest URL built in HandleCheck and
// LogRequest's test for unknown paths, so changing it moves all three.
constexpr const char* kApi = "/kolvo-node/api/v1/nodes/";
constexpr const char* kJson = "application/json";
// Status reports are a few hundred bytes; a larger body is refused before it is read whole.
constexpr size_t kMaxRequestBody = 64 * 1024;
// Release files go out in pieces of this size, read as each is sent.
constexpr size_t kReleaseChunk = 64 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The panel's reply envelope; `data` is written only when given.
std::string Envelope(int ret, const std::string& msg, const Fields* data = nullptr) {
  // Every value in `data` is written as a JSON string; for example, Envelope(0, "forbidden") gives
  // {"ret":0,"msg":"forbidden"}.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
  out.StartObject();
  out.Key("ret");
  out.Int(ret);
  out.Key("msg");
  out.String(msg.c_str(), static_cast<rapidjson::SizeType>(msg.size()));
  if (data != nullptr) {
    out.Key("data");
    out.StartObject();
    for (const auto& [key, value] : *data) {
      out.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
      out.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    out.EndObject();
  }
  out.EndObject();
  return buffer.GetString();
}

void Reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJson);
}

// Hashes the file in 64 KiB blocks, so memory use does not depend on the file's size.
Result<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(PathError("open", path, errno));
  Result<Sha256> digest = Sha256::New();
  if (!digest) return Fail(digest.error());
  std::vector<char> block(64 * 1024);
  // The final short read sets eof and fail, but gcount still counts its bytes, so they are hashed
  // before the next pass stops on n == 0.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (Status fed = digest->Update(std::span<const char>(block.data(), n)); !fed) {
      return Fail(fed.error());
    }
  }
  // Only badbit means a real read error; the eof and fail states left by the last short block are
  // expected.
  if (in.bad()) return Fail(PathError("read", path, errno));
  return digest->HexDigest();
}

// A path below the releases directory: no empty, "." or ".." part, so nothing outside it.
bool IsReleaseName(std::string_view name) {
  // The loop runs while start <= size, so a trailing '/' yields an empty last part and is refused.
  // For example, "a/" fails on "", "/a" fails on its empty first part, and "a/../b" fails on "..".
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(const std::string& given, const std::string& expected) {
  // Only the length comparison can end early; for equal lengths CRYPTO_memcmp reads every byte.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

Panel::Panel(std::string config_path, SimConfig config, std::string secret, SimLog& log)
    : config_path_(std::move(config_path)),
      config_(std::move(config)),
      secret_(std::move(secret)),
      log_(log) {
  // The pattern captures the node id as matches[1]; with node_id 7 the check path is
  // "/kolvo-node/api/v1/nodes/7/updates/check". The "-?" lets a negative id reach Authorize, where
  // it fails the comparison and gets a 403.
  const std::string node = std::string(kApi) + R"((-?\d+)/updates/)";
  server_.Get(node + "check", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authorize(req, res)) HandleCheck(req, res);
  });
  server_.Get(node + "manifest", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authorize(req, res)) HandleManifest(req, res);
  });
  server_.Post(node + "status", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authorize(req, res)) HandleStatus(req, res);
  });
  // No Authorize here: any client that reaches the port can download. The captured name may
  // contain '/' and is vetted by IsReleaseName.
  server_.Get("/releases/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    HandleRelease(req, res);
  });
  // Bodies above this limit are refused by httplib before any handler runs.
  server_.set_payload_max_length(kMaxRequestBody);
  server_.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
}

// Checks releases_dir before binding, so a bad directory fails at start-up without taking the
// port. The bound port is stored back in address_, so ListenURL shows the port actually chosen
// when the setting says 0.
Result<int> Panel::Bind() {
  struct stat dir {};
  if (::stat(config_.releases_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
    return Fail("releases_dir " + config_.releases_dir + ": not a directory");
  }
  Result<ListenAddress> address = ParseListen(config_.listen);
  if (!address) return Fail(address.error());
  address_ = *address;
  int port = address_.port;
  if (port == 0) {
    port = server_.bind_to_any_port(address_.host);
    if (port <= 0) return Fail("cannot listen on " + config_.listen);
  } else if (!server_.bind_to_port(address_.host, port)) {
    return Fail("cannot listen on " + config_.listen);
  }
  address_.port = port;
  return port;
}

// This uses the socket bound by Bind, so it must follow a successful Bind.
bool Panel::Serve() {
  return server_.listen_after_bind();
}

// The order of the checks sets the answer. With node_id 7, a request for node 8 gets 403 even with
// the right secret, and a wrong secret gets 401 before the header is looked at. The header is
// compared with the path's node, which by then equals the configured id.
bool Panel::Authorize(const httplib::Request& req, httplib::Response& res) {
  const std::string node = req.matches[1].str();
  const std::string header = req.get_header_value("X-Kolvo-Node-Id");
  std::string refusal;
  int status = 0;
  if (node != std::to_string(config_.node_id)) {
    status = 403;
    refusal = "unknown node " + node;
  } else if (!SameSecret(req.get_header_value("Authorization"), "Bearer " + secret_)) {
    // The header's value is never logged: a near miss is most of a secret.
    status = 401;
    refusal = "missing or wrong node secret";
  } else if (header.empty()) {
    status = 403;
    refusal = "X-Kolvo-Node-Id missing";
  } else if (header != node) {
    status = 403;
    refusal = "X-Kolvo-Node-Id " + header + " does not match the node in the path";
  }
  if (status == 0) return true;
  log_.Warn("request refused",
            {{"path", req.path}, {"status", std::to_string(status)}, {"reason", refusal}});
  // The envelope carries only "unauthorized" or "forbidden"; the detailed reason goes to the log
  // alone.
  Reply(res, status, Envelope(0, status == 401 ? "unauthorized" : "forbidden"));
  return false;
}

std::string Panel::ListenURL() const {
  const bool v6 = address_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_.host + "]" : address_.host) + ":" +
         std::to_string(address_.port);
}

std::string Panel::BaseURL(const httplib::Request& req) const {
  if (!config_.public_url.empty()) return config_.public_url;
  const std::string host = req.get_header_value("Host");
  return host.empty() ? ListenURL() : "http://" + host;
}

// Loads and validates the whole file again, so edits to the offer apply to the next request
// without a restart. A file that no longer passes validation makes the handlers answer 500.
Result<Offer> Panel::CurrentOffer() const {
  Result<SimConfig> now = LoadSimConfig(config_path_);
  if (!now) return Fail(now.error());
  return now->offer;
}

Result<std::string> Panel::ReleaseDigest(const Offer& offer) const {
  // A configured sha256 is returned as is, without being checked against the file; otherwise the
  // file is hashed again on every request.
  if (!offer.sha256.empty()) return offer.sha256;
  return FileSha256(fs::Join({config_.releases_dir, offer.file}));
}

Result<std::string> Panel::ReleaseSignature(const Offer& offer) const {
  // An empty result tells the callers to leave the "signature" field out.
  if (offer.signature_file.empty()) return std::string();
  return fs::ReadFile(fs::Join({config_.releases_dir, offer.signature_file}));
}

// A non-2xx reply_code short-circuits with ret 0. Next, a node already healthy on the offered
// version gets "none". Otherwise the answer carries the action and version, plus either a manifest
// URL or the download URL, digest and signature.
void Panel::HandleCheck(const httplib::Request& req, httplib::Response& res) {
  const std::string current = req.get_param_value("current_version");
  Result<Offer> offer = CurrentOffer();
  if (!offer) {
    log_.Warn("answer file unreadable", {{"error", offer.error().message()}});
    Reply(res, 500, Envelope(0, "panel simulator: answer file unreadable"));
    return;
  }
  const std::string code = std::to_string(offer->reply_code);
  // For example, reply_code 503 sends HTTP 503 with the message "simulated reply code 503" and no
  // data.
  if (offer->reply_code < 200 || offer->reply_code > 299) {
    log_.Info(
        "update check",
        {{"node_id", req.matches[1].str()}, {"current_version", current}, {"reply_code", code}});
    Reply(res, offer->reply_code, Envelope(0, "simulated reply code " + code));
    return;
  }
  const std::string node = req.matches[1].str();
  // Keyed by the node in the path, so only that node's own healthy report suppresses the offer.
  if (offer->action == "update" && !offer->version.empty() &&
      HealthyVersion(node) == offer->version) {
    log_.Info("update check", {{"node_id", node},
                               {"current_version", current},
                               {"answer", "none"},
                               {"version", offer->version},
                               {"reason", "node reported healthy on it"}});
    const Fields none{{"action", "none"}, {"version", offer->version}};
    Reply(res, offer->reply_code, Envelope(1, "ok", &none));
    return;
  }
  // An action other than "update" gets only the action and, when set, the version.
  Fields data{{"action", offer->action}};
  if (!offer->version.empty()) data.emplace_back("version", offer->version);
  if (offer->action == "update") {
    // In manifest mode the digest and signature are not read here; the manifest route reads them
    // when it is fetched.
    if (offer->manifest) {
      data.emplace_back("manifest_url",
                        BaseURL(req) + kApi + req.matches[1].str() + "/updates/manifest");
    } else {
      Result<std::string> digest = ReleaseDigest(*offer);
      if (!digest) {
        log_.Warn("release file unusable",
                  {{"file", offer->file}, {"error", digest.error().message()}});
        // The HTTP status stays the 2xx reply_code; the failure shows only as ret 0 in the
        // envelope.
        Reply(res, offer->reply_code, Envelope(0, "release file unusable: " + offer->file));
        return;
      }
      Result<std::string> signature = ReleaseSignature(*offer);
      if (!signature) {
        log_.Warn("signature file unusable",
                  {{"file", offer->signature_file}, {"error", signature.error().message()}});
        Reply(res, offer->reply_code,
              Envelope(0, "signature file unusable: " + offer->signature_file));
        return;
      }
      data.emplace_back("download_url", BaseURL(req) + "/releases/" + offer->file);
      data.emplace_back("sha256", *digest);
      if (!signature->empty()) data.emplace_back("signature", *signature);
    }
  }
  log_.Info("update check", {{"node_id", req.matches[1].str()},
                             {"current_version", current},
                             {"answer", offer->action},
                             {"version", offer->version}});
  Reply(res, offer->reply_code, Envelope(1, "ok", &data));
}

// Ignores reply_code and the healthy-version map: the HTTP status is 500 for an unreadable file,
// 404 when no update is offered and 200 otherwise. Problems with the release or signature come
// back as 200 with ret 0.
void Panel::HandleManifest(const httplib::Request& req, httplib::Response& res) {
  Result<Offer> offer = CurrentOffer();
  if (!offer) {
    log_.Warn("answer file unreadable", {{"error", offer.error().message()}});
    Reply(res, 500, Envelope(0, "panel simulator: answer file unreadable"));
    return;
  }
  if (offer->action != "update") {
    Reply(res, 404, Envelope(0, "no update offered"));
    return;
  }
  Result<std::string> digest = ReleaseDigest(*offer);
  if (!digest) {
    log_.Warn("release file unusable",
              {{"file", offer->file}, {"error", digest.error().message()}});
    Reply(res, 200, Envelope(0, "release file unusable: " + offer->file));
    return;
  }
  Result<std::string> signature = ReleaseSignature(*offer);
  if (!signature) {
    log_.Warn("signature file unusable",
              {{"file", offer->signature_file}, {"error", signature.error().message()}});
    Reply(res, 200, Envelope(0, "signature file unusable: " + offer->signature_file));
    return;
  }
  // Check requires a version and a file for an update, so all four fields are filled.
  Fields data{{"action", offer->action},
              {"version", offer->version},
              {"download_url", BaseURL(req) + "/releases/" + offer->file},
              {"sha256", *digest}};
  if (!signature->empty()) data.emplace_back("signature", *signature);
  log_.Info("manifest served", {{"node_id", req.matches[1].str()}, {"version", offer->version}});
  Reply(res, 200, Envelope(1, "ok", &data));
}

// Read piece by piece as the connection takes it, so a release costs one buffer per download
// whatever its size.
void Panel::HandleRelease(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1].str();
  // Set first, so each early return below answers 404, including names that fail IsReleaseName and
  // paths that are not regular files.
  res.status = 404;
  if (!IsReleaseName(name)) return;
  Result<fs::File> opened = fs::OpenRead(fs::Join({config_.releases_dir, name}));
  struct stat info {};
  if (!opened || ::fstat(opened->fd(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const auto size = static_cast<ssize_t>(info.st_size);
  // httplib cuts the body to the range a request asks for (and says so in Content-Range) but
  // leaves the status to the handler: a range answer must be 206, or the client takes the part
  // for the whole. A range that starts at or beyond the end cannot be served at all.
  const bool satisfiable = std::all_of(req.ranges.begin(), req.ranges.end(), [&](const auto& r) {
    return r.first >= 0 ? r.first < size : r.second > 0 && size > 0;
  });
  if (!satisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  // The provider runs after this handler returns, and std::function needs a copyable callable, so
  // the file is held through a shared pointer that keeps the descriptor open as long as the
  // provider exists.
  auto file = std::make_shared<fs::File>(std::move(*opened));
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_content_provider(static_cast<size_t>(info.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::array<char, kReleaseChunk> block;
                             // pread takes the offset httplib asks for and uses no shared file
                             // position, so the provider works for any range. Returning false, on
                             // a read error or on 0 at a truncated end, stops the transfer.
                             const ssize_t n =
                                 ::pread(file->fd(), block.data(), std::min(length, block.size()),
                                         static_cast<off_t>(offset));
                             // A read error or a file cut short while it is sent ends the transfer
                             // short.
                             return n > 0 && sink.write(block.data(), static_cast<size_t>(n));
                           });
}

// Reports are parsed field by field, so a missing or non-string field just stays empty. Example:
// node 7 reports status "healthy" with version "1.4.0", so its check for offer 1.4.0 answers
// "none". A later "rolled_back" with target_version "1.4.0" erases that entry, and the offer is
// made again.
void Panel::HandleStatus(const httplib::Request& req, httplib::Response& res) {
  rapidjson::Document report;
  // Iterative: nesting depth costs heap, bounded by the body's size, never the thread's stack.
  report.Parse<rapidjson::kParseIterativeFlag>(req.body.c_str(), req.body.size());
  // An empty or malformed body, or a JSON value that is not an object, is refused with 400 and
  // changes no state.
  if (report.HasParseError() || !report.IsObject()) {
    log_.Warn("status report unreadable", {{"node_id", req.matches[1].str()}});
    Reply(res, 400, Envelope(0, "status report must be a JSON object"));
    return;
  }
  // One line per report, its fields in the order the updater writes them.
  static constexpr const char* kFields[] = {"status",           "version", "target_version",
                                            "previous_version", "error",   "detail",
                                            "binary_sha256"};
  // text[i] holds kFields[i]; the code below reads text[0] as status, text[1] as version and
  // text[2] as target_version, so the array's order must not change.
  std::string text[std::size(kFields)];
  for (size_t i = 0; i < std::size(kFields); ++i) {
    auto member = report.FindMember(kFields[i]);
    if (member != report.MemberEnd() && member->value.IsString()) {
      text[i].assign(member->value.GetString(), member->value.GetStringLength());
    }
  }
  LogFields fields{{"node_id", req.matches[1].str()}};
  for (size_t i = 0; i < std::size(kFields); ++i) {
    // Status is always logged, even when empty; the other fields appear only when set.
    if (i == 0 || !text[i].empty()) fields.emplace_back(kFields[i], text[i]);
  }
  log_.Info("status report", fields);
  if (text[0] == "healthy" && !text[1].empty()) {
    std::lock_guard lock(mu_);
    healthy_versions_[req.matches[1].str()] = text[1];
  }
  // A node that rolled back from the version it was healthy on no longer runs it: the release
  // is offered again (the node decides whether it holds it).
  if (text[0] == "rolled_back" && !text[2].empty()) {
    std::lock_guard lock(mu_);
    auto healthy = healthy_versions_.find(req.matches[1].str());
    if (healthy != healthy_versions_.end() && healthy->second == text[2]) {
      healthy_versions_.erase(healthy);
    }
  }
  // Every readable report gets ret 1, whatever its status says.
  Reply(res, 200, Envelope(1, "ok"));
}

// Returns "" for a node with no healthy report. HandleCheck compares only when the offered version
// is non-empty, so "" never matches.
std::string Panel::HealthyVersion(const std::string& node) const {
  std::lock_guard lock(mu_);
  auto found = healthy_versions_.find(node);
  return found == healthy_versions_.end() ? std::string() : found->second;
}

void Panel::LogRequest(const httplib::Request& req, const httplib::Response& res) {
  // Runs after every response, refusals included; 10 is the length of "/releases/", so the logged
  // file name omits the prefix.
  if (req.path.starts_with("/releases/")) {
    log_.Info("release download",
              {{"file", req.path.substr(10)}, {"status", std::to_string(res.status)}});
  } else if (res.status == 404 && !req.path.starts_with(kApi)) {
    // Usually an api_base with a path of its own in front of the panel's paths.
    log_.Warn("no such endpoint", {{"method", req.method}, {"path", req.path}});
  }
}

}  // namespace kolvo::panelsim
