#include "base/transfer_progress.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace kolvo {
namespace {

using namespace std::chrono_literals;

TEST(FormatBytesTest, BinaryUnitsWithOneDecimalBelowAHundred) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {52'400'000, "50.0 MiB"},
      {static_cast<uint64_t>(52.4 * 1024 * 1024), "52.4 MiB"},
      {200ull << 20, "200 MiB"},
      // 99.96 KiB rounds up to a hundred, which is shown without a decimal.
      {102'359, "100 KiB"},
      {(3ull << 30) + (1ull << 29), "3.5 GiB"},
      {~0ull, "16384 PiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(FormatTransferTest, TotalOnlyWhenKnown) {
  EXPECT_EQ(FormatTransfer({static_cast<uint64_t>(52.4 * 1024 * 1024), 200ull << 20,
                            static_cast<uint64_t>(31.2 * 1024 * 1024)}),
            "52.4 MiB of 200 MiB, 31.2 MiB/s");
  EXPECT_EQ(FormatTransfer({2048, std::nullopt, 512}), "2.0 KiB, 512 B/s");
}

// A clock the test moves by hand.
struct FakeClock {
  ProgressMeter::Clock::time_point now{};
  std::function<ProgressMeter::Clock::time_point()> Function() {
    return [this] { return now; };
  }
};

TEST(ProgressMeterTest, ReportsAtMostOnceASecondWithTheRateSinceTheLastReading) {
  FakeClock clock;
  std::vector<TransferProgress> seen;
  ProgressMeter meter([&](const TransferProgress& p) { seen.push_back(p); }, clock.Function());
  meter.Start(0, 10'000);
  // Chunks within the first second: nothing yet.
  for (int i = 0; i < 9; ++i) {
    clock.now += 100ms;
    meter.Add(100);
  }
  EXPECT_TRUE(seen.empty());
  clock.now += 100ms;
  meter.Add(100);  // 1 s after the start: 1000 bytes in 1 s
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].done, 1000u);
  EXPECT_EQ(seen[0].total, 10'000u);
  EXPECT_EQ(seen[0].bytes_per_second, 1000u);
  // Many chunks at the same instant give no second reading.
  for (int i = 0; i < 50; ++i)
    meter.Add(10);
  EXPECT_EQ(seen.size(), 1u);
  // 2 s later: 500 + 3000 bytes in 2 s since the last reading.
  clock.now += 2s;
  meter.Add(3000);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].done, 4500u);
  EXPECT_EQ(seen[1].bytes_per_second, 1750u);
}

// A resumed download counts the bytes it began with in the total done, not in the rate.
TEST(ProgressMeterTest, StartAgainCountsBytesInHandButNotInTheRate) {
  FakeClock clock;
  std::vector<TransferProgress> seen;
  ProgressMeter meter([&](const TransferProgress& p) { seen.push_back(p); }, clock.Function());
  meter.Start(0, std::nullopt);
  clock.now += 5s;
  meter.Start(7000, 9000);  // another attempt, from byte 7000
  meter.Add(10);
  EXPECT_TRUE(seen.empty());  // a full second from the new start
  clock.now += 1s;
  meter.Add(490);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].done, 7500u);
  EXPECT_EQ(seen[0].total, 9000u);
  EXPECT_EQ(seen[0].bytes_per_second, 500u);
}

}  // namespace
}  // namespace kolvo
