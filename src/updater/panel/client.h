#pragma once
// The room panel/: the panel's protocol. Update actions (action), the check, reports and
// manifests (client, manifest), and which proxy, trust store and rate each kind of request gets
// (transports). It may include state/ and config/.
//
// The panel client: update check, status reports and manifest documents, all with the node's
// identity headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "updater/config/config.h"
#include "updater/panel/action.h"

namespace kolvo::updater {

// Each field is spelled like its JSON key; "status" is always written, the others when set.
struct StatusReport {
  std::string status;
  std::string version;
  std::string target_version;
  std::string previous_version;
  std::string error;
  std::string detail;
  std::string binary_sha256;
};

struct PanelReply {
  int64_t ret = 0;
  std::string msg;
  UpdateAction data;
};

// Reads one panel reply from the start of `body`: "ret" and "msg", and "data" when `with_data`.
kolvo::Status ReadPanelReply(std::string_view body, PanelReply& reply, bool with_data);

// The compact JSON body of a status report.
std::string StatusReportToJSON(const StatusReport& report);

// Escapes "%", " ", "#", "?", "&" and "=" in a query value; every other byte passes unchanged.
std::string UrlQueryEscape(std::string_view text);

class Client {
 public:
  explicit Client(const Config& config);

  Result<UpdateAction> Check(const Context& ctx, const std::string& current_version);
  kolvo::Status ReportStatus(const Context& ctx, const StatusReport& report);
  Result<UpdateAction> Manifest(const Context& ctx, const std::string& manifest_url);

 private:
  // Replies and manifests are a few hundred bytes; anything near this limit is not one, and is
  // refused before it can fill memory.
  static constexpr size_t kMaxReplyBody = 4 << 20;

  enum class ReplyShape { kWithData, kWithoutData };
  Result<PanelReply> DoJSON(const Context& ctx, const std::string& method, const std::string& path,
                            const std::optional<std::string>& payload, ReplyShape shape);
  void Auth(HttpRequest& request) const;

  std::string base_url_;
  int64_t node_id_;
  std::string node_secret_;
  HttpClient http_client_;
};

}  // namespace kolvo::updater
