/*
 * Implements the scripted panel and the release server on TestHttpServer. Each handler copies its
 * request into a RecordedRequest under mu_, then answers from replies and maps that tests change
 * through setters under the same mutex. Readers take copies, so tests can inspect requests while
 * the server thread keeps adding. The status handler runs the test's hook between recording and
 * replying.
 */
#include "support/test_panel.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>

namespace kolvo::testing {

namespace {

// received_at is taken when the record is made, which is on arrival in both servers.
RecordedRequest ToRecord(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [name, value] : req.headers)
    r.headers.emplace(name, value);
  r.body = req.body;
  r.received_at = std::chrono::steady_clock::now();
  return r;
}

}  // namespace

// headers is a multimap ordered by exact name, so with repeats the first case-insensitive match in
// that order wins.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

TestPanel::TestPanel(int node_id) : node_id_(node_id) {
  // For node 7 the routes are /kolvo-node/api/v1/nodes/7/updates/check and
  // /kolvo-node/api/v1/nodes/7/updates/status.
  const std::string base = "/kolvo-node/api/v1/nodes/" + std::to_string(node_id_) + "/updates";
  httplib::Server& s = server_.server();
  s.Get(base + "/check", [this](const httplib::Request& req, httplib::Response& res) {
    // Record takes mu_ itself, so it runs before the lock here; std::mutex is not recursive.
    Record(req);
    std::lock_guard lock(mu_);
    res.status = check_reply_.status;
    res.set_content(check_reply_.body, "application/json");
  });
  s.Post(base + "/status", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied so the call runs without mu_ held and OnStatus may replace it
      // meanwhile.
      hook = on_status_;
    }
    // Outside the lock: a hook may take its time (signal a process, look at files).
    if (hook) hook(req.body);
    std::lock_guard lock(mu_);
    res.status = status_reply_.status;
    res.set_content(status_reply_.body, "application/json");
  });
  // Everything else: a manifest if one is registered at the path, else 404.
  s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::lock_guard lock(mu_);
    // Looked up by path without the query, so /m.json?x=1 finds the manifest added at /m.json.
    auto it = manifests_.find(req.path);
    if (it == manifests_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "application/json");
  });
  server_.Start();
}

void TestPanel::Record(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  requests_.push_back(ToRecord(req));
}

void TestPanel::SetCheckReply(const std::string& body, int status) {
  std::lock_guard lock(mu_);
  check_reply_ = {status, body};
}

void TestPanel::OnStatus(std::function<void(const std::string& body)> hook) {
  std::lock_guard lock(mu_);
  on_status_ = std::move(hook);
}

void TestPanel::SetStatusReply(const std::string& body, int status) {
  std::lock_guard lock(mu_);
  status_reply_ = {status, body};
}

std::string TestPanel::AddManifest(const std::string& path, const std::string& body, int status) {
  std::lock_guard lock(mu_);
  manifests_[path] = {status, body};
  return URL(path);
}

std::vector<RecordedRequest> TestPanel::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers read it without holding mu_.
  return requests_;
}

std::vector<RecordedRequest> TestPanel::StatusReports() const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    // Only POSTs count here, while Checks filters by path alone.
    if (r.method == "POST" && r.path.ends_with("/updates/status")) out.push_back(r);
  }
  return out;
}

std::vector<std::string> TestPanel::StatusBodies() const {
  std::vector<std::string> out;
  for (auto& r : StatusReports())
    out.push_back(r.body);
  return out;
}

std::vector<RecordedRequest> TestPanel::Checks() const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (r.path.ends_with("/updates/check")) out.push_back(r);
  }
  return out;
}

ReleaseServer::ReleaseServer() {
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    requests_.push_back(ToRecord(req));
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(it->second, "application/octet-stream");
  });
  server_.Start();
}

std::string ReleaseServer::Add(const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  files_[path] = content;
  return server_.URL(path);
}

std::vector<RecordedRequest> ReleaseServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    // Two hex digits per byte: SHA-256's 32 bytes give 64 characters, and buf holds the two digits
    // plus the terminator.
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

std::string Body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // Body({{"status", ""}, {"error", ""}, {"version", "1.2"}}) gives
    // {"status":"","version":"1.2"}.
    if (value.empty() && std::string(key) != "status") continue;
    // A size above 1 means a field already follows the opening brace, so a comma goes first.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":\"" + value + "\"";
  }
  return out + "}";
}

}  // namespace kolvo::testing
