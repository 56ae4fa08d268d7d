#pragma once
// A test panel on 127.0.0.1: answers the update check with a scripted reply, serves manifest
// documents, and records every request (status-report bodies and headers included). Beside it, a
// release server that serves files and records who fetched them.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace kolvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string target;                               // path with the query, as sent
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::chrono::steady_clock::time_point received_at;

  // The value of a header matched without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
};

class TestPanel {
 public:
  // Starts serving at once. `node_id` selects the paths /kolvo-node/api/v1/nodes/ID/updates/...
  explicit TestPanel(int node_id);

  std::string URL(const std::string& path = "") const { return server_.URL(path); }

  // The reply to every following check: status code and raw body.
  void SetCheckReply(const std::string& body, int status = 200);
  // The reply to every following status report (by default {"ret":1,"msg":"ok"}).
  void SetStatusReply(const std::string& body, int status = 200);
  // Called with the body of every following status report, on the server's thread, after the
  // report is recorded and before it is answered: the updater waits for the answer meanwhile.
  void OnStatus(std::function<void(const std::string& body)> hook);
  // Serves `body` at GET `path`; returns the absolute URL.
  std::string AddManifest(const std::string& path, const std::string& body, int status = 200);

  std::vector<RecordedRequest> Requests() const;       // every request, in arrival order
  std::vector<RecordedRequest> StatusReports() const;  // the POSTs to .../updates/status
  std::vector<std::string> StatusBodies() const;
  std::vector<RecordedRequest> Checks() const;

 private:
  struct Reply {
    int status;
    std::string body;
  };
  void Record(const httplib::Request& req);

  int node_id_;
  mutable std::mutex mu_;
  Reply check_reply_{200, R"({"ret":1,"msg":"ok","data":{"action":"none"}})"};
  Reply status_reply_{200, R"({"ret":1,"msg":"ok"})"};
  std::map<std::string, Reply> manifests_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const std::string&)> on_status_;
  // Last, so that it is destroyed first: its handlers use the members above until it stops.
  TestHttpServer server_;
};

// Serves release files over HTTP and records the requests, so tests can check what a download
// sent.
class ReleaseServer {
 public:
  ReleaseServer();

  // Serves `content` at GET `path`; returns the absolute URL.
  std::string Add(const std::string& path, const std::string& content);
  std::vector<RecordedRequest> Requests() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<RecordedRequest> requests_;
  // Last, so that it is destroyed first: its handler uses the members above until it stops.
  TestHttpServer server_;
};

// Lower-case hexadecimal SHA-256 of `data`, for building release digests in tests.
std::string Sha256Hex(const std::string& data);

// A status-report body as the updater writes it: keys in this order, empty values left out
// (except "status"). What StatusBodies() holds, to compare with.
std::string Body(std::initializer_list<std::pair<const char*, std::string>> fields);

}  // namespace kolvo::testing
