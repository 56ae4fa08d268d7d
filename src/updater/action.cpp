/*
 * Normalises, merges and serialises the update instruction. normalizeAction trims every string
 * field, lower-cases the action, the hash and the restart strategy, and fills defaults for an
 * empty action or strategy. mergeAction lays an overlay over a base field by field and then
 * normalises the result. ActionJSONFields binds the JSON keys to the fields for reading.
 * ActionToIndentedJSON writes the same keys in the same order.
 */
#include "updater/action.h"

#include "base/text.h"

namespace kolvo::updater {

namespace {

std::string trimmed(const std::string& s) {
  return std::string(TrimSpace(s));
}
std::string trimmedLower(const std::string& s) {
  return ToLowerUnicode(TrimSpace(s));
}

void fillIfEmpty(std::string& field, const std::string& fallback) {
  if (field.empty()) field = fallback;
}

}  // namespace

UpdateAction normalizeAction(UpdateAction action) {
  // ToLowerUnicode lower-cases characters beyond ASCII too, so " Update " and "UPDATE" both become
  // "update".
  action.Action = trimmedLower(action.Action);
  action.Version = trimmed(action.Version);
  action.Channel = trimmed(action.Channel);
  action.Arch = trimmed(action.Arch);
  action.ManifestURL = trimmed(action.ManifestURL);
  action.DownloadURL = trimmed(action.DownloadURL);
  // Lower-cased so that a hex digest written in capitals compares equal to one computed in lower
  // case.
  action.SHA256 = trimmedLower(action.SHA256);
  action.Signature = trimmed(action.Signature);
  action.RestartStrategy = trimmedLower(action.RestartStrategy);
  // HealthTimeoutSeconds, RollbackOnFailure and Changelog pass as they came: a panel's false
  // rollback flag is its decision, and the rollback weighs it with the configuration.
  if (action.Action.empty()) action.Action = "none";
  if (action.RestartStrategy.empty()) action.RestartStrategy = "systemd";
  return action;
}

UpdateAction mergeAction(const UpdateAction& base, const UpdateAction& overlay) {
  // The overlay wins wherever it holds something. Only its empty strings, a zero timeout and a
  // false rollback flag fall back to the base.
  UpdateAction merged = overlay;
  // Exactly "none": an overlay that was normalised from a missing action defers to the base.
  if (merged.Action.empty() || merged.Action == "none") merged.Action = base.Action;
  // For example, an overlay that gives only Version keeps the base's URLs, hash and signature
  // beside that version.
  fillIfEmpty(merged.Version, base.Version);
  fillIfEmpty(merged.Channel, base.Channel);
  fillIfEmpty(merged.Arch, base.Arch);
  fillIfEmpty(merged.ManifestURL, base.ManifestURL);
  fillIfEmpty(merged.DownloadURL, base.DownloadURL);
  fillIfEmpty(merged.SHA256, base.SHA256);
  fillIfEmpty(merged.Signature, base.Signature);
  fillIfEmpty(merged.RestartStrategy, base.RestartStrategy);
  fillIfEmpty(merged.Changelog, base.Changelog);
  // Zero counts as unset, so an overlay cannot bring a non-zero base timeout back to zero.
  if (merged.HealthTimeoutSeconds == 0) merged.HealthTimeoutSeconds = base.HealthTimeoutSeconds;
  // The flags combine like an OR: a true in either the base or the overlay gives true.
  if (!merged.RollbackOnFailure) merged.RollbackOnFailure = base.RollbackOnFailure;
  // Normalising last also trims and lower-cases the values taken from the base, and it turns an
  // empty merged action into "none".
  return normalizeAction(std::move(merged));
}

// The returned fields hold pointers into action, so action must outlive them and must stay where
// it is while they are used.
json::Fields ActionJSONFields(UpdateAction& action) {
  return json::Fields()
      .String("action", &action.Action)
      .String("version", &action.Version)
      .String("channel", &action.Channel)
      .String("arch", &action.Arch)
      .String("manifest_url", &action.ManifestURL)
      .String("download_url", &action.DownloadURL)
      .String("sha256", &action.SHA256)
      .String("signature", &action.Signature)
      .String("restart_strategy", &action.RestartStrategy)
      .Int64("health_timeout_seconds", &action.HealthTimeoutSeconds)
      .Bool("rollback_on_failure", &action.RollbackOnFailure)
      .String("changelog", &action.Changelog);
}

// The keys and their order match ActionJSONFields, so this output can be read back by those
// fields.
std::string ActionToIndentedJSON(const UpdateAction& action) {
  return json::ObjectWriter(json::ObjectWriter::Layout::kIndented)
      .String("action", action.Action)
      .String("version", action.Version)
      .String("channel", action.Channel)
      .String("arch", action.Arch)
      .String("manifest_url", action.ManifestURL)
      .String("download_url", action.DownloadURL)
      .String("sha256", action.SHA256)
      .String("signature", action.Signature)
      .String("restart_strategy", action.RestartStrategy)
      .Int64("health_timeout_seconds", action.HealthTimeoutSeconds)
      .Bool("rollback_on_failure", action.RollbackOnFailure)
      .String("changelog", action.Changelog)
      .Finish();
}

}  // namespace kolvo::updater
