// `unhold` on real files: it takes the state directory's lock before it touches the holds, and it
// finds the holds an updater of the previous layout left in the work directory.

#include "updater/operator/unhold.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/held_releases.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {
namespace {

using kolvo::testing::TempDir;
using kolvo::testing::WriteFile;
using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kFailedAt(1'765'800'000'000ms);
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

class UnholdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(config_, "paths:\n  current_binary: \"" + dir_.Join("kolvo-node") +
                           "\"\n  work_dir: \"" + work_dir_ + "\"\n  state_dir: \"" + state_dir_ +
                           "\"\n");
  }

  TempDir dir_;
  std::string config_ = dir_.Join("updater.yaml");
  std::string work_dir_ = dir_.Join("releases");
  std::string state_dir_ = dir_.Join("state");
};

TEST_F(UnholdTest, ReleasesTheHoldsThePreviousLayoutLeftInTheWorkDirectory) {
  // What an updater of the previous layout wrote: its held releases among the downloads.
  Result<StateDir> old_layout = StateDir::Open(work_dir_);
  ASSERT_TRUE(old_layout) << old_layout.error().message();
  ASSERT_TRUE(RecordFailedRelease(*old_layout, {"v2", kDigestA, kFailedAt}, 6h));
  ASSERT_TRUE(HoldByOperator(*old_layout, {"v3", kDigestB, kFailedAt + 1min, true}));

  Result<std::string> one = Unhold(config_, EnvironmentFileChoice{}, "v3");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, "released v3 (sha256 " + kDigestB +
                      ", rolled back by the operator at 2025-12-15T12:01:00Z)\n");
  Result<std::string> again = Unhold(config_, EnvironmentFileChoice{}, "v3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no hold for v3");

  Result<std::string> all = Unhold(config_, EnvironmentFileChoice{}, "");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, "released v2 (sha256 " + kDigestA + ", failed here at 2025-12-15T12:00:00Z)\n");
  Result<std::string> none = Unhold(config_, EnvironmentFileChoice{}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no release is held");
}

// A cycle that holds the state directory may be about to record a hold: unhold waits for no one
// and leaves the record as it is.
TEST_F(UnholdTest, FailsAtOnceWhileACycleUsesTheStateDirectory) {
  Result<StateDir> state = StateDir::Open(state_dir_);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(RecordFailedRelease(*state, {"v2", kDigestA, kFailedAt}, 6h));
  Result<InstanceLock> cycle = LockStateDirectory(state_dir_);
  ASSERT_TRUE(cycle) << cycle.error().message();

  Result<std::string> busy = Unhold(config_, EnvironmentFileChoice{}, "v2");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "another update cycle is using the state directory " +
                                        std::filesystem::canonical(state_dir_).string() + " (pid " +
                                        std::to_string(getpid()) + ")");
  Result<std::vector<HeldRelease>> held = ReadHeldReleases(*state);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].version, "v2");
}

}  // namespace
}  // namespace kolvo::updater
