// The panel's replies and manifest documents: the input is a reply body.
//
// Properties:
// - what the reader accepts (its first value) is valid JSON by RapidJSON's strict DOM parser, and
//   what that parser accepts the reader never calls a syntax error;
// - every record shape (check reply, status reply, bare action) sees the same syntax error;
// - the normalised action written as `check` prints it and read back is the same record, and
//   a status report built from what was read survives its JSON form; both forms are strict JSON
//   in valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "strict_json.h"
#include "updater/panel/action.h"
#include "updater/panel/client.h"

namespace {

using kolvo::Status;
using kolvo::fuzz::IsStrictJson;
using kolvo::fuzz::JsonExtent;
using kolvo::updater::PanelReply;
using kolvo::updater::StatusReport;
using kolvo::updater::UpdateAction;

bool IsTypeError(const Status& status) {
  return status.error().message().starts_with("json: cannot decode ");
}

// A read that failed on syntax fails exactly as FirstValue did; one that failed otherwise was
// a type error in JSON that FirstValue took.
void CheckAgreesWithFirstValue(const Status& read, const kolvo::Result<std::string_view>& value) {
  if (read) {
    KOLVO_FUZZ_CHECK(value.has_value());
  } else if (value) {
    KOLVO_FUZZ_CHECK(IsTypeError(read));
  } else {
    KOLVO_FUZZ_CHECK(read.error().message() == value.error().message());
  }
}

void CheckActionRoundTrip(const UpdateAction& read) {
  const UpdateAction normal = kolvo::updater::NormalizeAction(read);
  KOLVO_FUZZ_CHECK(kolvo::updater::NormalizeAction(normal) == normal);
  const std::string written = kolvo::updater::ActionToIndentedJSON(normal);
  KOLVO_FUZZ_CHECK(IsStrictJson(written, JsonExtent::kWhole, /*utf8=*/true));
  UpdateAction back;
  KOLVO_FUZZ_CHECK(kolvo::json::ReadObject(written, kolvo::updater::ActionJSONFields(back)));
  KOLVO_FUZZ_CHECK(back == normal);
}

void CheckStatusRoundTrip(const PanelReply& reply) {
  const StatusReport report{reply.msg,        reply.data.version,   reply.data.channel,
                            reply.data.arch,  reply.data.changelog, reply.data.signature,
                            reply.data.sha256};
  const std::string body = kolvo::updater::StatusReportToJSON(report);
  KOLVO_FUZZ_CHECK(IsStrictJson(body, JsonExtent::kWhole, /*utf8=*/true));
  StatusReport back;
  kolvo::json::Fields fields;
  fields.String("status", &back.status)
      .String("version", &back.version)
      .String("target_version", &back.target_version)
      .String("previous_version", &back.previous_version)
      .String("error", &back.error)
      .String("detail", &back.detail)
      .String("binary_sha256", &back.binary_sha256);
  KOLVO_FUZZ_CHECK(kolvo::json::ReadObject(body, fields));
  KOLVO_FUZZ_CHECK(back.status == report.status && back.version == report.version &&
                   back.target_version == report.target_version &&
                   back.previous_version == report.previous_version && back.error == report.error &&
                   back.detail == report.detail && back.binary_sha256 == report.binary_sha256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const kolvo::Result<std::string_view> value = kolvo::json::FirstValue(text);
  if (value) {
    // The value is a piece of the text after nothing but white space, and is its own first value.
    KOLVO_FUZZ_CHECK(value->data() >= text.data() &&
                     value->data() + value->size() <= text.data() + text.size());
    KOLVO_FUZZ_CHECK(text.substr(0, static_cast<size_t>(value->data() - text.data()))
                         .find_first_not_of(" \t\n\r") == std::string_view::npos);
    KOLVO_FUZZ_CHECK(IsStrictJson(std::string(*value), JsonExtent::kWhole));
    const auto again = kolvo::json::FirstValue(*value);
    KOLVO_FUZZ_CHECK(again && *again == *value);
  } else {
    KOLVO_FUZZ_CHECK(!IsStrictJson(std::string(text), JsonExtent::kFirstValue));
  }

  PanelReply check;  // the update check's reply, and a manifest in its envelope
  const Status check_read = kolvo::updater::ReadPanelReply(text, check, /*with_data=*/true);
  CheckAgreesWithFirstValue(check_read, value);
  if (check_read) {
    CheckActionRoundTrip(check.data);
    CheckStatusRoundTrip(check);
  }

  PanelReply status;  // a status report's reply
  CheckAgreesWithFirstValue(kolvo::updater::ReadPanelReply(text, status, /*with_data=*/false),
                            value);

  UpdateAction bare;  // a manifest without the envelope
  const Status bare_read = kolvo::json::ReadObject(text, kolvo::updater::ActionJSONFields(bare));
  CheckAgreesWithFirstValue(bare_read, value);
  if (bare_read) CheckActionRoundTrip(bare);
  return 0;
}
