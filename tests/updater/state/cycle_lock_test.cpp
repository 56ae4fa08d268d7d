/*
 * Checks that LockCycle keys its lock on the binary's resolved path. While the first lock is held,
 * each other spelling of that binary is refused with a message naming the resolved path and the
 * holder's pid, and a sibling binary in the same directory still locks.
 */
#include "updater/state/cycle_lock.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kolvo::updater {
namespace {

using testing::TempDir;

// Every spelling of one binary takes the same lock: through a link to its directory, with "."
// and "..", relative to the working directory. Another binary takes another.
TEST(CycleLockTest, OneLockPerBinaryHoweverItIsNamed) {
  TempDir dir;
  std::filesystem::create_directory(dir.Join("bin"));
  std::filesystem::create_directory_symlink(dir.Join("bin"), dir.Join("binlink"));
  const std::string binary = dir.Join("bin/kolvo-node");
  const std::string resolved = ResolvedBinaryPath(binary);
  // The expected path starts from the canonical temp dir, so ResolvedBinaryPath must resolve links
  // anywhere on the path.
  EXPECT_EQ(resolved, std::filesystem::canonical(dir.path()).string() + "/bin/kolvo-node");

  // held must stay alive through the loop, since its lock is what makes each later call fail.
  auto held = LockCycle(binary);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  const std::string busy =
      "another update cycle is running for " + resolved + " (pid " + std::to_string(getpid()) + ")";
  const std::string cwd = std::filesystem::current_path();
  // The relative spelling resolves only from the temp dir, so the working directory is switched
  // here and restored before the sibling check.
  std::filesystem::current_path(dir.path());
  for (const std::string& other :
       {dir.Join("binlink/kolvo-node"), dir.path() + "/bin/./../binlink/kolvo-node",
        std::string("binlink/kolvo-node")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ResolvedBinaryPath(other), resolved);
    auto second = LockCycle(other);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), busy);
  }
  std::filesystem::current_path(cwd);
  auto neighbour = LockCycle(dir.Join("bin/kolvo-node-other"));
  EXPECT_TRUE(neighbour.has_value()) << neighbour.error().message();
}

}  // namespace
}  // namespace kolvo::updater
