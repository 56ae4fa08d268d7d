#include "base/instance_lock.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kolvo {
namespace {

std::string UniqueName(const char* what) {
  return std::string("kolvo-test ") + what + " " + std::to_string(getpid());
}

TEST(InstanceLockTest, OneHolderAtATimeAndTheHolderIsNamed) {
  const std::string name = UniqueName("one-holder");
  EXPECT_EQ(InstanceLock::Holder(name), std::nullopt);
  {
    auto first = InstanceLock::TryAcquire(name);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->has_value());
    auto second = InstanceLock::TryAcquire(name);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(InstanceLock::Holder(name), getpid());
  }
  // Released with its owner: free again.
  auto again = InstanceLock::TryAcquire(name);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST(InstanceLockTest, NamesOutsideTheAbstractNamespaceAreRefused) {
  EXPECT_FALSE(InstanceLock::TryAcquire("").has_value());
  EXPECT_FALSE(InstanceLock::TryAcquire(std::string(InstanceLock::kMaxName + 1, 'x')).has_value());
  auto longest = InstanceLock::TryAcquire(std::string(InstanceLock::kMaxName, 'k'));
  ASSERT_TRUE(longest.has_value()) << longest.error().message();
  EXPECT_TRUE(longest->has_value());
}

}  // namespace
}  // namespace kolvo
