/*
 * Cleans and combines panel actions. NormalizeAction trims the string fields, lowercases the
 * action, digest and restart strategy, and fills in defaults; MergeAction lays one action over
 * another and normalises the result. ActionJSONFields binds each of twelve keys to a pointer into
 * an action, and ActionToIndentedJSON writes the same twelve keys in the same order.
 */
#include "updater/panel/action.h"

#include "base/text.h"

namespace kolvo::updater {

namespace {

std::string Trimmed(const std::string& s) {
  return std::string(TrimSpace(s));
}
std::string TrimmedLower(const std::string& s) {
  return ToLowerUnicode(TrimSpace(s));
}

void FillIfEmpty(std::string& field, const std::string& fallback) {
  if (field.empty()) field = fallback;
}

}  // namespace

UpdateAction NormalizeAction(UpdateAction action) {
  action.action = TrimmedLower(action.action);
  action.version = Trimmed(action.version);
  action.channel = Trimmed(action.channel);
  action.arch = Trimmed(action.arch);
  action.manifest_url = Trimmed(action.manifest_url);
  action.download_url = Trimmed(action.download_url);
  action.sha256 = TrimmedLower(action.sha256);
  action.signature = Trimmed(action.signature);
  action.restart_strategy = TrimmedLower(action.restart_strategy);
  // health_timeout_seconds, rollback_on_failure and changelog pass as they came: a panel's false
  // rollback flag is its decision, and the rollback weighs it with the configuration.
  if (action.action.empty()) action.action = "none";
  // Defaults are applied after trimming, so an action or strategy of only whitespace also gets its
  // default: "  " becomes "none", and " \t" becomes "systemd".
  if (action.restart_strategy.empty()) action.restart_strategy = "systemd";
  return action;
}

// Overlay fields win whenever set; each empty string, zero timeout or false rollback flag takes
// the base's value instead. For example an overlay version "" over a base "1.2" gives "1.2".
UpdateAction MergeAction(const UpdateAction& base, const UpdateAction& overlay) {
  UpdateAction merged = overlay;
  // Exactly "none": an overlay that was normalised from a missing action defers to the base.
  if (merged.action.empty() || merged.action == "none") merged.action = base.action;
  FillIfEmpty(merged.version, base.version);
  FillIfEmpty(merged.channel, base.channel);
  FillIfEmpty(merged.arch, base.arch);
  FillIfEmpty(merged.manifest_url, base.manifest_url);
  FillIfEmpty(merged.download_url, base.download_url);
  FillIfEmpty(merged.sha256, base.sha256);
  FillIfEmpty(merged.signature, base.signature);
  FillIfEmpty(merged.restart_strategy, base.restart_strategy);
  FillIfEmpty(merged.changelog, base.changelog);
  if (merged.health_timeout_seconds == 0)
    merged.health_timeout_seconds = base.health_timeout_seconds;
  // So a false flag in the overlay never turns off a true flag from the base.
  if (!merged.rollback_on_failure) merged.rollback_on_failure = base.rollback_on_failure;
  // Normalising last also trims and defaults whatever came from the base, so neither input needs
  // to be normalised first.
  return NormalizeAction(std::move(merged));
}

// Takes the action by non-const reference because every key is bound to a pointer into it; the
// action must outlive any use of the returned Fields.
json::Fields ActionJSONFields(UpdateAction& action) {
  return json::Fields()
      .String("action", &action.action)
      .String("version", &action.version)
      .String("channel", &action.channel)
      .String("arch", &action.arch)
      .String("manifest_url", &action.manifest_url)
      .String("download_url", &action.download_url)
      .String("sha256", &action.sha256)
      .String("signature", &action.signature)
      .String("restart_strategy", &action.restart_strategy)
      .Int64("health_timeout_seconds", &action.health_timeout_seconds)
      .Bool("rollback_on_failure", &action.rollback_on_failure)
      .String("changelog", &action.changelog);
}

std::string ActionToIndentedJSON(const UpdateAction& action) {
  return json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
      .String("action", action.action)
      .String("version", action.version)
      .String("channel", action.channel)
      .String("arch", action.arch)
      .String("manifest_url", action.manifest_url)
      .String("download_url", action.download_url)
      .String("sha256", action.sha256)
      .String("signature", action.signature)
      .String("restart_strategy", action.restart_strategy)
      .Int64("health_timeout_seconds", action.health_timeout_seconds)
      .Bool("rollback_on_failure", action.rollback_on_failure)
      .String("changelog", action.changelog)
      .Finish();
}

}  // namespace kolvo::updater
