/*
 * Talks to the panel's update API for one node. Each call builds an HttpRequest on the configured
 * base URL, stamps the node's identity headers through Auth, fetches at most kMaxReplyBody bytes
 * and reads the JSON envelope through ReadPanelReply. DoJSON is the shared path. Check and
 * ReportStatus add the node's own path and treat a reply whose ret is 0 as a refusal carrying msg;
 * Check also returns the normalised action. The HttpClient's timeout and transport are fixed once,
 * in the constructor.
 */
#include "updater/panel/client.h"

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "updater/panel/transports.h"

namespace kolvo::updater {

namespace {

// Replaces every earlier value of the header, so each identity header goes out exactly once.
void SetHeader(HttpRequest& request, std::string name, std::string value) {
  // The name match ignores ASCII case, so an earlier "content-type" is dropped too before the new
  // header is appended at the end.
  std::erase_if(request.headers,
                [&](const HttpHeader& h) { return ascii::EqualFold(h.name, name); });
  request.headers.push_back({std::move(name), std::move(value)});
}

// Strips every trailing slash, so "api//" becomes "api" and the paths appended later, which start
// with "/", never form a double slash.
std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

}  // namespace

kolvo::Status ReadPanelReply(std::string_view body, PanelReply& reply, bool with_data) {
  json::Fields fields;
  fields.Int64("ret", &reply.ret).String("msg", &reply.msg);
  // Only a check reads "data", and the action's keys are bound straight into reply.data.
  if (with_data) fields.Object("data", ActionJSONFields(reply.data));
  return json::ReadObject(body, fields);
}

std::string StatusReportToJSON(const StatusReport& report) {
  json::ObjectWriter out(json::ObjectWriter::Layout::kCompact);
  out.String("status", report.status);
  // Empty values are left out rather than written as "", so a report with only status set carries
  // only the "status" key.
  auto optional = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out.String(key, value);
  };
  optional("version", report.version);
  optional("target_version", report.target_version);
  optional("previous_version", report.previous_version);
  optional("error", report.error);
  optional("detail", report.detail);
  optional("binary_sha256", report.binary_sha256);
  return out.Finish();
}

std::string UrlQueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // '%' is escaped as well, so a literal "%20" in the value arrives as "%2520" and is not
      // decoded into a space; "1.0 rc&x" becomes "1.0%20rc%26x".
      case '%':
        out += "%25";
        break;
      case ' ':
        out += "%20";
        break;
      case '#':
        out += "%23";
        break;
      case '?':
        out += "%3F";
        break;
      case '&':
        out += "%26";
        break;
      case '=':
        out += "%3D";
        break;
      // Every other byte, '+', '/' and non-ASCII included, passes unchanged.
      default:
        out += c;
    }
  }
  return out;
}

Client::Client(const Config& config)
    : base_url_(WithoutTrailingSlashes(config.panel.api_base)),
      node_id_(config.node.node_id),
      node_secret_(config.node.node_secret),
      http_client_(Resolve(config).panel_timeout) {
  // The transport is set before any request is made, so every call goes through the panel's proxy
  // and trust settings.
  http_client_.SetTransport(PanelTransport(config));
}

// SetHeader drops earlier copies, so calling Auth twice on one request still leaves one header of
// each name.
void Client::Auth(HttpRequest& request) const {
  SetHeader(request, "Authorization", "Bearer " + node_secret_);
  SetHeader(request, "X-Kolvo-Node-Id", std::to_string(node_id_));
  SetHeader(request, "User-Agent", "kolvo-node-updater");
}

Result<PanelReply> Client::DoJSON(const Context& ctx, const std::string& method,
                                  const std::string& path,
                                  const std::optional<std::string>& payload, ReplyShape shape) {
  HttpRequest request;
  request.method = method;
  // `path` must begin with "/", since the constructor removed the base's trailing slashes.
  request.url = base_url_ + path;
  request.body = payload;
  Auth(request);
  // Content-Type goes only with a body; a GET sends neither.
  if (payload) SetHeader(request, "Content-Type", "application/json");

  auto response = http_client_.Fetch(ctx, request, kMaxReplyBody);
  if (!response) return Fail(std::move(response.error()));
  // A non-2xx status fails before the body is read, naming method, path and status plus
  // ProxyNote's text for that status and proxy.
  if (!IsSuccessStatus(response->status)) {
    return Fail("panel " + method + " " + path + " status=" + std::to_string(response->status) +
                ProxyNote(response->status, response->proxy));
  }
  PanelReply reply;
  // A body the reader refuses fails the call; ret itself is judged by the callers.
  if (auto read = ReadPanelReply(response->body, reply, shape == ReplyShape::kWithData); !read) {
    return Fail(std::move(read.error()));
  }
  return reply;
}

Result<UpdateAction> Client::Check(const Context& ctx, const std::string& current_version) {
  std::string path = "/kolvo-node/api/v1/nodes/" + std::to_string(node_id_) + "/updates/check";
  // The query is added only when the version is not blank, e.g. "1.4.2 beta" gives
  // "?current_version=1.4.2%20beta".
  if (!IsBlank(current_version)) path += "?current_version=" + UrlQueryEscape(current_version);
  auto reply = DoJSON(ctx, "GET", path, std::nullopt, ReplyShape::kWithData);
  if (!reply) return Fail(std::move(reply.error()));
  // Only ret 0 is a refusal; any other value is accepted.
  if (reply->ret == 0) return Fail("panel update check rejected: " + reply->msg);
  return NormalizeAction(std::move(reply->data));
}

kolvo::Status Client::ReportStatus(const Context& ctx, const StatusReport& report) {
  const std::string path =
      "/kolvo-node/api/v1/nodes/" + std::to_string(node_id_) + "/updates/status";
  // The report goes as a compact JSON body, which also brings the Content-Type header; the reply's
  // data is not read.
  auto reply = DoJSON(ctx, "POST", path, StatusReportToJSON(report), ReplyShape::kWithoutData);
  if (!reply) return Fail(std::move(reply.error()));
  if (reply->ret == 0) return Fail("panel update status rejected: " + reply->msg);
  return {};
}

}  // namespace kolvo::updater
