#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "updater/panel/client.h"

namespace kolvo::updater {

namespace {

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         ascii::EqualFold(url.substr(0, scheme.size()), scheme);
}

}  // namespace

// A manifest comes either in the panel's envelope or as a bare action object. The envelope is
// recognised only when it reads cleanly and says something (an accepting "ret" or a URL in
// "data"); anything else is read again as a bare action, which must name a URL.
Result<UpdateAction> Client::Manifest(const Context& ctx, const std::string& manifest_url) {
  const std::string url(TrimSpace(manifest_url));
  if (url.empty()) return Fail("manifest_url is empty");

  HttpRequest request;
  request.method = "GET";
  request.url = url;
  Auth(request);  // whatever the host: the panel may serve manifests from elsewhere
  // An https panel keeps its secret off the wire: a manifest in clear goes without it, as an
  // https to http redirect would.
  if (HasScheme(base_url_, "https") && HasScheme(url, "http")) {
    std::erase_if(request.headers,
                  [](const HttpHeader& h) { return ascii::EqualFold(h.name, "Authorization"); });
  }
  auto response = http_client_.Fetch(ctx, request, kMaxReplyBody);
  if (!response) return Fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    return Fail("manifest GET status=" + std::to_string(response->status));
  }

  auto value = json::FirstValue(response->body);
  if (!value) return Fail(std::move(value.error()));

  PanelReply envelope;
  if (ReadPanelReply(*value, envelope, true) &&
      (envelope.ret != 0 || !envelope.data.download_url.empty() ||
       !envelope.data.manifest_url.empty())) {
    if (envelope.ret == 0) return Fail("manifest rejected: " + envelope.msg);
    return NormalizeAction(std::move(envelope.data));
  }

  UpdateAction bare;
  if (auto read = json::ReadObject(*value, ActionJSONFields(bare)); !read) {
    return Fail(std::move(read.error()));
  }
  bare = NormalizeAction(std::move(bare));
  if (bare.download_url.empty() && bare.manifest_url.empty()) {
    return Fail("manifest response invalid");
  }
  return bare;
}

}  // namespace kolvo::updater
