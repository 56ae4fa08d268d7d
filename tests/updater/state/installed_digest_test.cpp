#include "updater/state/installed_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/test_panel.h"

namespace kolvo::updater {
namespace {

using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteFile;

TEST(InstalledDigestTest, HashesOncePerChangeOfTheFile) {
  TempDir dir;
  const std::string path = dir.Join("kolvo-node");
  WriteFile(path, "release 1", 0755);
  InstalledDigest installed;
  for (int i = 0; i < 3; ++i) {
    auto digest = installed.Of(path);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, Sha256Hex("release 1"));
  }
  EXPECT_EQ(installed.hashed(), 1);

  // Each kind of change is seen: a rename onto the name (new inode), a write in place of the
  // same size (change time), a chmod (change time), a longer write.
  const std::string other = dir.Join("next");
  WriteFile(other, "release 2", 0755);
  std::filesystem::rename(other, path);
  EXPECT_EQ(*installed.Of(path), Sha256Hex("release 2"));
  EXPECT_EQ(installed.hashed(), 2);

  WriteFile(path, "release 3", 0755);
  EXPECT_EQ(*installed.Of(path), Sha256Hex("release 3"));
  EXPECT_EQ(installed.hashed(), 3);

  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  EXPECT_EQ(*installed.Of(path), Sha256Hex("release 3"));
  EXPECT_EQ(installed.hashed(), 4);

  WriteFile(path, "release 10", 0755);
  EXPECT_EQ(*installed.Of(path), Sha256Hex("release 10"));
  EXPECT_EQ(installed.Of(path).value(), Sha256Hex("release 10"));
  EXPECT_EQ(installed.hashed(), 5);

  auto missing = installed.Of(dir.Join("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Join("absent") + ": no such file or directory");
}

}  // namespace
}  // namespace kolvo::updater
