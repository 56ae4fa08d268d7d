/*
 * Formats byte counts and transfer readings as text, and meters a transfer. Start resets the count
 * and the time of the last reading. Each Add grows the count; once a full interval has passed, it
 * computes the rate over that interval and hands the reading to the report callback. Start must
 * come before Add, because Add measures from the point Start sets.
 */
#include "base/transfer_progress.h"

#include <array>
#include <cstdio>

namespace kolvo {

std::string FormatBytes(uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The loop stops at PiB, the last unit. Example: 1536 bytes divides once to 1.5, which prints
  // "1.5 KiB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // Rounded first, so that 99.96 KiB reads "100 KiB", not "100.0 KiB".
  char text[32];
  if (static_cast<int64_t>(value * 10 + 0.5) < 1000) {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
  }
  return text;
}

std::string FormatTransfer(const TransferProgress& progress) {
  std::string out = FormatBytes(progress.done);
  if (progress.total) out += " of " + FormatBytes(*progress.total);
  return out + ", " + FormatBytes(progress.bytes_per_second) + "/s";
}

void ProgressMeter::Start(uint64_t already, std::optional<uint64_t> total) {
  progress_ = {already, total, 0};
  last_at_ = now_();
  last_done_ = already;
}

void ProgressMeter::Add(uint64_t bytes) {
  progress_.done += bytes;
  const Clock::time_point now = now_();
  const auto elapsed = now - last_at_;
  if (elapsed < kInterval) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  progress_.bytes_per_second =
      static_cast<uint64_t>(static_cast<double>(progress_.done - last_done_) / seconds);
  last_at_ = now;
  last_done_ = progress_.done;
  report_(progress_);
}

}  // namespace kolvo
