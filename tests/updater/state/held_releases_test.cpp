/*
 * Exercises the record of failed releases kept in the state directory. RecordFailedRelease
 * replaces any entry for the same version, drops entries whose hold is over and caps the list at
 * kMaxHeldReleases. ReadHeldReleases loads the list, skipping damaged lines and refusing an
 * oversized file. FindHeld decides whether a version and digest offered at a given time are still
 * held.
 */
#include "updater/state/held_releases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Fixed base time on a whole second; every failure time in these tests is an offset from it.
const system_clock::time_point kT0 = system_clock::time_point(1'765'800'000'000ms);
// Two distinct lower-case hex digests that differ only in their first four characters, so a test
// can build an upper-case spelling of A by swapping that prefix.
constexpr char kDigestA[] = "aaaa000000000000000000000000000000000000000000000000000000000000";
constexpr char kDigestB[] = "bbbb000000000000000000000000000000000000000000000000000000000000";

// Dereferences without a check, so every test relies on Open succeeding on the temp dir.
StateDir State(const TempDir& dir) {
  return *StateDir::Open(dir.path());
}

std::vector<std::string> Versions(const std::vector<HeldRelease>& held) {
  std::vector<std::string> out;
  for (const HeldRelease& r : held)
    out.push_back(r.version);
  return out;
}

TEST(HeldReleasesTest, HoldsTheSameVersionAndDigestUntilTheHoldEnds) {
  TempDir dir;
  ASSERT_TRUE(
      RecordFailedRelease(State(dir), {"1.4.2", "AAAA" + std::string(kDigestA + 4), kT0}, 6h));
  auto held = ReadHeldReleases(State(dir));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].sha256, kDigestA);  // stored lower-case
  EXPECT_EQ((*held)[0].failed_at, kT0);

  struct Case {
    const char* name;
    const char* version;
    std::string sha256;
    system_clock::time_point now;
    bool want_held;
  };
  // With a 6h hold the window is half-open: kT0+6h-1ms is held, kT0+6h is not. A clock behind
  // failed_at still holds until it is 6h behind. Digests match regardless of case, and an empty
  // digest never matches.
  const Case kCases[] = {
      {"same release", "1.4.2", kDigestA, kT0 + 1h, true},
      {"digest in capitals", "1.4.2", "AAAA" + std::string(kDigestA + 4), kT0 + 1h, true},
      {"clock set back", "1.4.2", kDigestA, kT0 - 1h, true},
      {"clock set back beyond the hold", "1.4.2", kDigestA, kT0 - 6h, false},
      {"last moment", "1.4.2", kDigestA, kT0 + 6h - 1ms, true},
      {"hold over", "1.4.2", kDigestA, kT0 + 6h, false},
      {"new digest", "1.4.2", kDigestB, kT0 + 1h, false},
      {"new version", "1.4.3", kDigestA, kT0 + 1h, false},
      {"no digest offered", "1.4.2", "", kT0 + 1h, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FindHeld(*held, c.version, c.sha256, 6h, c.now).has_value(), c.want_held) << c.name;
  }
  // A zero hold length turns holding off, even for an exact match one hour after the failure.
  EXPECT_FALSE(FindHeld(*held, "1.4.2", kDigestA, 0s, kT0 + 1h)) << "hold switched off";
}

TEST(HeldReleasesTest, RecordStaysSmall) {
  TempDir dir;
  // A failure again replaces its entry; failures whose hold is over drop out.
  ASSERT_TRUE(RecordFailedRelease(State(dir), {"old", kDigestA, kT0}, 1h));
  ASSERT_TRUE(RecordFailedRelease(State(dir), {"1.0", kDigestA, kT0 + 2h}, 1h));
  ASSERT_TRUE(RecordFailedRelease(State(dir), {"1.1", kDigestA, kT0 + 2h}, 1h));
  ASSERT_TRUE(RecordFailedRelease(State(dir), {"1.0", kDigestA, kT0 + 150min}, 1h));
  auto held = ReadHeldReleases(State(dir));
  ASSERT_TRUE(held);
  EXPECT_EQ(Versions(*held), (std::vector<std::string>{"1.1", "1.0"}));
  EXPECT_EQ(held->back().failed_at, kT0 + 150min);

  // Never more than the newest kMaxHeldReleases, however many fail within the hold.
  for (size_t i = 0; i < kMaxHeldReleases + 5; ++i) {
    // At kT0+3h, 1.1 (failed at kT0+2h) reaches the end of its hold and drops out, while 1.0
    // (kT0+150min) is still held. The cap then keeps the newest kMaxHeldReleases entries of 1.0
    // and v0 onward, dropping 1.0 and v0 to v4.
    ASSERT_TRUE(RecordFailedRelease(State(dir), {"v" + std::to_string(i), kDigestB, kT0 + 3h}, 1h));
  }
  held = ReadHeldReleases(State(dir));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), kMaxHeldReleases);
  EXPECT_EQ(held->front().version, "v5");
  EXPECT_EQ(held->back().version, "v" + std::to_string(kMaxHeldReleases + 4));
  // The new record is written through a temporary file beside it, which must be gone once the
  // write completes.
  EXPECT_FALSE(testing::Exists(dir.Join(".held-releases.jsonl.tmp")));
}

TEST(HeldReleasesTest, UnreadableLinesAreSkippedAndForeignFilesRefused) {
  TempDir dir;
  // A missing directory opened for reading yields an empty list, not an error.
  EXPECT_TRUE(ReadHeldReleases(StateDir::ForReading(dir.Join("absent")))->empty());

  // Five lines: two valid entries, one cut off mid-key, one JSON array and one without sha256. The
  // last line has no trailing newline, and only the two valid entries survive.
  WriteFile(dir.Join(kHeldReleasesName), "{\"version\":\"1.0\",\"sha256\":\"" +
                                             std::string(kDigestA) +
                                             "\",\"failed_at_unix_ms\":1765800000000}\n"
                                             "{\"version\":\"half\",\"sha2\n"
                                             "[1,2]\n"
                                             "{\"version\":\"no digest\",\"failed_at_unix_ms\":1}\n"
                                             "{\"version\":\"1.1\",\"sha256\":\"" +
                                             kDigestB + "\",\"failed_at_unix_ms\":1765800000001}");
  auto held = ReadHeldReleases(State(dir));
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(Versions(*held), (std::vector<std::string>{"1.0", "1.1"}));
  // A damaged file does not stop a new failure from being recorded.
  ASSERT_TRUE(RecordFailedRelease(State(dir), {"1.2", kDigestA, kT0}, 1h));
  EXPECT_EQ(Versions(*ReadHeldReleases(State(dir))),
            (std::vector<std::string>{"1.0", "1.1", "1.2"}));

  // 300 * 1024 = 307200 bytes of newlines exceed the 262144-byte limit, so the whole file is
  // refused by its size alone.
  WriteFile(dir.Join(kHeldReleasesName), std::string(300 * 1024, '\n'));
  auto big = ReadHeldReleases(State(dir));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "held releases: " + dir.Join(kHeldReleasesName) + " is larger than 262144 bytes");
}

TEST(HeldReleasesTest, FormatsUTC) {
  EXPECT_EQ(FormatUTC(kT0), "2025-12-15T12:00:00Z");
}

}  // namespace
}  // namespace kolvo::updater
