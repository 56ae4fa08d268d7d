#pragma once
// The panel client: update check, status reports and manifest documents, all with the node's
// identity headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "updater/action.h"
#include "updater/config.h"

namespace kolvo::updater {

struct StatusReport {
  std::string Status;           // "status", always written
  std::string Version;          // "version"
  std::string TargetVersion;    // "target_version"
  std::string PreviousVersion;  // "previous_version"
  std::string Error;            // "error"
  std::string Detail;           // "detail"
  std::string BinarySHA256;     // "binary_sha256"
};

struct PanelReply {
  int64_t Ret = 0;
  std::string Msg;
  UpdateAction Data;
};

// Reads one panel reply from the start of `body`: "ret" and "msg", and "data" when `withData`.
kolvo::Status ReadPanelReply(std::string_view body, PanelReply& reply, bool withData);

// The compact JSON body of a status report.
std::string StatusReportToJSON(const StatusReport& report);

// Escapes "%", " ", "#", "?", "&" and "=" in a query value; every other byte passes unchanged.
std::string urlQueryEscape(std::string_view text);

class Client {
 public:
  explicit Client(const Config& config);

  Result<UpdateAction> Check(const Context& ctx, const std::string& currentVersion);
  kolvo::Status ReportStatus(const Context& ctx, const StatusReport& report);
  Result<UpdateAction> Manifest(const Context& ctx, const std::string& manifestURL);

 private:
  enum class ReplyShape { kWithData, kWithoutData };
  Result<PanelReply> doJSON(const Context& ctx, const std::string& method, const std::string& path,
                            const std::optional<std::string>& payload, ReplyShape shape);
  void auth(HttpRequest& request) const;

  std::string baseURL;
  int64_t nodeID;
  std::string nodeSecret;
  HttpClient httpClient;
};

Client NewClient(const Config& config);

}  // namespace kolvo::updater
