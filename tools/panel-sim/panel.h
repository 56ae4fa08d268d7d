#pragma once
// The simulated panel: the update check, the status report and a manifest on the panel's API
// paths, and the release files under /releases/. Every request to the API must carry the node's
// secret and id as the updater sends them; each status report becomes one log line.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "sim_config.h"
#include "sim_log.h"

namespace kolvo::panelsim {

class Panel {
 public:
  // `config_path` is read again for every check (its offer section); `secret` is what a node
  // must present as "Authorization: Bearer ...". It is compared, never written anywhere.
  Panel(std::string config_path, SimConfig config, std::string secret, SimLog& log);
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Binds the listen address; returns the port (the chosen one when the address says 0).
  Result<int> Bind();
  // "http://host:port" of the bound address.
  std::string ListenURL() const;
  // Serves until Stop(); returns false when the server could not run.
  bool Serve();
  void Stop() { server_.stop(); }
  bool IsRunning() const { return server_.is_running(); }

 private:
  // The node id from the path, the secret and the node-id header, checked like a panel would:
  // an unknown node is refused with 403, a missing or wrong secret with 401. On refusal the
  // response is filled in and false returned.
  bool Authorize(const httplib::Request& req, httplib::Response& res);
  void HandleCheck(const httplib::Request& req, httplib::Response& res);
  void HandleManifest(const httplib::Request& req, httplib::Response& res);
  void HandleStatus(const httplib::Request& req, httplib::Response& res);
  void HandleRelease(const httplib::Request& req, httplib::Response& res);
  void LogRequest(const httplib::Request& req, const httplib::Response& res);

  // Scheme, host and port that the node used to reach this panel, for the URLs in answers.
  std::string BaseURL(const httplib::Request& req) const;
  // The offer as the file says now.
  Result<Offer> CurrentOffer() const;
  // The digest sent with an update: the offer's own, else the offered file's.
  Result<std::string> ReleaseDigest(const Offer& offer) const;
  // The armored signature text of offer.signature_file; empty when none is named.
  Result<std::string> ReleaseSignature(const Offer& offer) const;

  // The version each node last reported `healthy` on, by node id, until it reports
  // `rolled_back` from that version. A node's check names the updater's own build version, not
  // the node binary's, so this is how a panel knows that the offered release is in place
  // already.
  std::string HealthyVersion(const std::string& node) const;

  std::string config_path_;
  SimConfig config_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> healthy_versions_;
  std::string secret_;
  SimLog& log_;
  httplib::Server server_;
  ListenAddress address_;
};

}  // namespace kolvo::panelsim
