// The cycle lock belongs to the updater's own user: another local user can neither take it first
// nor hold it, so cannot keep the root updater from ever updating.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/node_host_fixture.h"
#include "updater/state/cycle_lock.h"

namespace kolvo::testing {
namespace {

// A system user made for one test and removed after it.
class ThrowawayUser {
 public:
  ThrowawayUser() : name_("kolvo-lock-" + std::to_string(getpid())) {
    const ProgramResult made = RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home",
                                           "--shell", "/usr/sbin/nologin", "--user-group", name_});
    made_ = made.exit_code == 0;
    error_ = made.err;
  }
  ~ThrowawayUser() {
    if (made_) RunProgram({"/usr/sbin/userdel", name_});
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  bool made_ = false;
  std::string error_;
};

class LockTest : public NodeHostTest {};

TEST_F(LockTest, AnotherUserCanNeitherTakeNorHoldTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "making a throw-away user needs root";
  ThrowawayUser user;
  if (!user.made()) GTEST_SKIP() << "useradd failed: " << user.error();

  // A cycle of root's leaves the lock directory and the binary's lock file in place.
  ASSERT_EQ(RunOnce().exit_code, 0);
  auto dir = updater::CycleLockDirectory();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  std::vector<std::string> attempts;
  for (const auto& entry : fs::directory_iterator(*dir)) {
    // flock(1) opens the file for reading: the lock would be held while `sleep` runs.
    attempts.push_back("flock -n '" + entry.path().string() + "' sleep 30 && echo held");
  }
  ASSERT_FALSE(attempts.empty());
  attempts.push_back("flock -n '" + *dir + "/cycle-planted.lock' sleep 30 && echo created");
  std::string script;
  for (const std::string& a : attempts)
    script += a + " 2>/dev/null & ";
  script += "wait";

  const ProgramResult attack =
      RunProgram({"/usr/bin/setpriv", "--reuid=" + user.name(), "--regid=" + user.name(),
                  "--clear-groups", "sh", "-c", script});
  EXPECT_EQ(attack.out, "") << "the other user got hold of a lock";
  EXPECT_FALSE(fs::exists(*dir + "/cycle-planted.lock"));

  const ProgramResult cycle = RunOnce();
  EXPECT_EQ(cycle.exit_code, 0);
  EXPECT_EQ(cycle.err, "");
}

}  // namespace
}  // namespace kolvo::testing
