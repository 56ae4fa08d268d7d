#pragma once
// How far a long transfer has come, for the operator: bytes so far, the total when known, and
// the rate. A meter counts the bytes and hands on a reading at most once a second, so that a
// status line or a record on disk is not rewritten for every chunk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kolvo {

struct TransferProgress {
  uint64_t done = 0;              // bytes so far, counting those a resumed transfer began with
  std::optional<uint64_t> total;  // the whole size, when the sender said it
  uint64_t bytes_per_second = 0;  // since the previous reading
};

// "512 B", "1.5 KiB", "52.4 MiB", "200 MiB": binary units, one decimal below 100 of a unit.
std::string FormatBytes(uint64_t bytes);

// "52.4 MiB of 200 MiB, 31.2 MiB/s", or without " of TOTAL" when the total is unknown.
std::string FormatTransfer(const TransferProgress& progress);

class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  explicit ProgressMeter(std::function<void(const TransferProgress&)> report,
                         std::function<Clock::time_point()> now = Clock::now)
      : report_(std::move(report)), now_(std::move(now)) {}

  // A transfer (or another attempt of it) begins with `already` bytes in hand; the first reading
  // comes a full interval later.
  void Start(uint64_t already, std::optional<uint64_t> total);
  // `bytes` more arrived; reports when an interval has passed since the last reading.
  void Add(uint64_t bytes);

 private:
  std::function<void(const TransferProgress&)> report_;
  std::function<Clock::time_point()> now_;
  TransferProgress progress_;
  Clock::time_point last_at_{};
  uint64_t last_done_ = 0;
};

}  // namespace kolvo
