/*
 * Calls the panel on behalf of one node: Check GETs the update offer, passing the current version
 * as a query value, and ReportStatus POSTs a compact JSON report. Both build a path under the node
 * id and go through doJSON, which joins it to the base URL, adds the identity headers, fetches,
 * refuses a failing status and parses the ret/msg/data reply. Each caller then turns a ret of 0
 * into an error.
 */
#include "updater/client.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/text.h"

namespace kolvo::updater {

namespace {

constexpr std::chrono::seconds kDefaultPanelTimeout{10};

// Lowers only A to Z (adding 32 turns 'A' into 'a'), so "content-type" matches "Content-Type";
// every other byte must be equal, and strings of different lengths never match.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Replaces every earlier value of the header, so each identity header goes out exactly once.
void setHeader(HttpRequest& request, std::string name, std::string value) {
  // Names match without regard to ASCII case, so an earlier "authorization" is dropped before
  // "Authorization" is added.
  std::erase_if(request.headers, [&](const HttpHeader& h) { return equalFoldASCII(h.name, name); });
  request.headers.push_back({std::move(name), std::move(value)});
}

std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

}  // namespace

kolvo::Status ReadPanelReply(std::string_view body, PanelReply& reply, bool withData) {
  json::Fields fields;
  fields.Int64("ret", &reply.Ret).String("msg", &reply.Msg);
  // Without withData the "data" key is not bound, so reply.Data keeps its default value.
  if (withData) fields.Object("data", ActionJSONFields(reply.Data));
  return json::ReadObject(body, fields);
}

std::string StatusReportToJSON(const StatusReport& report) {
  json::ObjectWriter out(json::ObjectWriter::Layout::kCompact);
  out.String("status", report.Status);
  // Empty strings are left out entirely, while "status" above is written even when empty.
  auto optional = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out.String(key, value);
  };
  optional("version", report.Version);
  optional("target_version", report.TargetVersion);
  optional("previous_version", report.PreviousVersion);
  optional("error", report.Error);
  optional("detail", report.Detail);
  optional("binary_sha256", report.BinarySHA256);
  return out.Finish();
}

std::string urlQueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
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
      default:
        out += c;
    }
  }
  return out;
}

Client::Client(const Config& config)
    : baseURL(withoutTrailingSlashes(config.Panel.APIBase)),
      nodeID(config.Node.NodeID),
      nodeSecret(config.Node.NodeSecret),
      httpClient(parseDuration(config.Panel.Timeout, kDefaultPanelTimeout)) {}

Client NewClient(const Config& config) {
  return Client(config);
}

void Client::auth(HttpRequest& request) const {
  setHeader(request, "Authorization", "Bearer " + nodeSecret);
  setHeader(request, "X-Kolvo-Node-Id", std::to_string(nodeID));
  setHeader(request, "User-Agent", "kolvo-node-updater");
}

Result<PanelReply> Client::doJSON(const Context& ctx, const std::string& method,
                                  const std::string& path,
                                  const std::optional<std::string>& payload, ReplyShape shape) {
  HttpRequest request;
  request.method = method;
  request.url = baseURL + path;
  request.body = payload;
  auth(request);
  // Only a request with a body is marked as JSON; the GET of Check sends neither a body nor a
  // Content-Type.
  if (payload) setHeader(request, "Content-Type", "application/json");

  auto response = httpClient.Fetch(ctx, request);
  if (!response) return Fail(std::move(response.error()));
  // A failing status stops here with method, path and code, e.g. "panel GET <path> status=503",
  // and the body is not parsed.
  if (!IsSuccessStatus(response->status)) {
    return Fail("panel " + method + " " + path + " status=" + std::to_string(response->status));
  }
  PanelReply reply;
  if (auto read = ReadPanelReply(response->body, reply, shape == ReplyShape::kWithData); !read) {
    return Fail(std::move(read.error()));
  }
  return reply;
}

Result<UpdateAction> Client::Check(const Context& ctx, const std::string& currentVersion) {
  std::string path = "/kolvo-node/api/v1/nodes/" + std::to_string(nodeID) + "/updates/check";
  // A blank version sends no query at all; otherwise e.g. "1.2 beta" goes out as
  // "?current_version=1.2%20beta".
  if (!IsBlank(currentVersion)) path += "?current_version=" + urlQueryEscape(currentVersion);
  auto reply = doJSON(ctx, "GET", path, std::nullopt, ReplyShape::kWithData);
  if (!reply) return Fail(std::move(reply.error()));
  if (reply->Ret == 0) return Fail("panel update check rejected: " + reply->Msg);
  return normalizeAction(std::move(reply->Data));
}

kolvo::Status Client::ReportStatus(const Context& ctx, const StatusReport& report) {
  const std::string path = "/kolvo-node/api/v1/nodes/" + std::to_string(nodeID) + "/updates/status";
  auto reply = doJSON(ctx, "POST", path, StatusReportToJSON(report), ReplyShape::kWithoutData);
  if (!reply) return Fail(std::move(reply.error()));
  if (reply->Ret == 0) return Fail("panel update status rejected: " + reply->Msg);
  return {};
}

}  // namespace kolvo::updater
