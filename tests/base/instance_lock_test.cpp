/*
 * Tests InstanceLock, which takes a named lock file inside a directory. TryAcquire returns an
 * error when the directory is unfit, an empty optional when someone else holds the lock, or a lock
 * that is released when it is destroyed. Holder reads the pid written into the file, while
 * HolderNow asks the kernel who holds the lock. The tests cover exclusion within one process,
 * release when a process is killed, directory checks, and file permissions.
 */
#include "base/instance_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kolvo {
namespace {

using testing::TempDir;

TEST(InstanceLockTest, OneHolderAtATimeAndTheHolderIsNamed) {
  TempDir dir;
  // The directory checks refuse anything group- or other-writable, so the temp dir is narrowed
  // first.
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(InstanceLock::Holder(dir.path(), "a.lock"), std::nullopt);
  {
    auto first = InstanceLock::TryAcquire(dir.path(), "a.lock", "what it guards");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->has_value());
    // While the first lock is alive, a second attempt from the same process is not an error; it
    // yields an empty optional.
    auto second = InstanceLock::TryAcquire(dir.path(), "a.lock");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(InstanceLock::Holder(dir.path(), "a.lock"), getpid());
    // From the kernel's table of locks, without touching the lock.
    EXPECT_EQ(InstanceLock::HolderNow(dir.path(), "a.lock"), getpid());
    // The file holds the pid, a newline, and the optional description with its own newline.
    EXPECT_EQ(testing::ReadFile(dir.Join("a.lock")),
              std::to_string(getpid()) + "\nwhat it guards\n");
    EXPECT_EQ(testing::ModeBits(dir.Join("a.lock")), 0600u);
    // Another name is another lock.
    auto other = InstanceLock::TryAcquire(dir.path(), "b.lock");
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->has_value());
  }
  // Released with its owner: free again, though the file still names the last holder.
  EXPECT_EQ(InstanceLock::HolderNow(dir.path(), "a.lock"), std::nullopt);
  // Holder only reads the file contents, so it still reports the old pid after release, whereas
  // HolderNow reports nobody.
  EXPECT_EQ(InstanceLock::Holder(dir.path(), "a.lock"), getpid());
  auto again = InstanceLock::TryAcquire(dir.path(), "a.lock");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST(InstanceLockTest, KilledHolderReleasesAtOnce) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  // The pipe makes the parent wait until the child has actually tried to lock, so the parent's
  // checks cannot race ahead of it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::TryAcquire(dir.path(), "c.lock");
    const char ok = lock && *lock ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // The child blocks here and is killed, so no destructor runs; the release must come from the
    // process dying.
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  auto held = InstanceLock::TryAcquire(dir.path(), "c.lock");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
  EXPECT_EQ(InstanceLock::Holder(dir.path(), "c.lock"), child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Once waitpid returns, the lock is immediately free, with no stale-file cleanup or timeout
  // needed.
  auto free = InstanceLock::TryAcquire(dir.path(), "c.lock");
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value());
}

TEST(InstanceLockTest, DirectoriesOthersCouldWriteAreRefused) {
  TempDir dir;
  const std::string shared = dir.Join("shared");
  const std::string group = dir.Join("group");
  const std::string link = dir.Join("link");
  const std::string own = dir.Join("own");
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory(group);
  std::filesystem::create_directory(own);
  // The sticky bit does not help: others can still write, so this directory is refused.
  chmod(shared.c_str(), 01777);
  chmod(group.c_str(), 0770);
  chmod(own.c_str(), 0755);
  // A symlink to an acceptable directory is still refused as not a directory, so the check does
  // not follow the link.
  std::filesystem::create_directory_symlink(own, link);

  struct Case {
    std::string dir;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {shared, "lock directory " + shared + ": writable by group or others"},
      {group, "lock directory " + group + ": writable by group or others"},
      {link, "lock directory " + link + ": not a directory"},
      {dir.Join("missing"),
       "lock directory " + dir.Join("missing") + ": no such file or directory"},
      {own, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto lock = InstanceLock::TryAcquire(c.dir, "x.lock");
    if (c.error.empty()) {
      ASSERT_TRUE(lock.has_value()) << lock.error().message();
      EXPECT_TRUE(lock->has_value());
    } else {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error().message(), c.error);
      // A refused directory never gets the lock file created in it.
      EXPECT_FALSE(testing::Exists(fs::Join({c.dir, "x.lock"})));
    }
  }
  // Only root can hand the directory to another uid, so the ownership check runs only as root.
  if (geteuid() == 0) {
    const std::string foreign = dir.Join("foreign");
    std::filesystem::create_directory(foreign);
    chmod(foreign.c_str(), 0755);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    auto lock = InstanceLock::TryAcquire(foreign, "x.lock");
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().message(),
              "lock directory " + foreign + ": owned by uid 65534, not by uid 0");
  }
}

TEST(InstanceLockTest, ReadableLockFileIsMadePrivate) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  // An existing empty file with mode 0644 is reused and narrowed to 0600, not rejected.
  testing::WriteFile(dir.Join("d.lock"), "", 0644);
  auto lock = InstanceLock::TryAcquire(dir.path(), "d.lock");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(lock->has_value());
  EXPECT_EQ(testing::ModeBits(dir.Join("d.lock")), 0600u);
}

}  // namespace
}  // namespace kolvo
