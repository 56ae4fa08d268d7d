// The one owner of write-then-rename, on real files: what a reader of the name can see at each
// step, and what is left behind when the writer gives up.

#include "base/pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kolvo::fs {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(PendingFileTest, TheNameHoldsTheOldContentUntilTheCommit) {
  TempDir dir;
  const std::string target = dir.Join("state.json");
  WriteFile(target, "old");
  const std::string sibling = PendingFile::HiddenSibling(target);
  EXPECT_EQ(sibling, dir.Join(".state.json.tmp"));
  EXPECT_EQ(PendingFile::HiddenSibling(target, "42"), dir.Join(".state.json.42.tmp"));

  auto pending = PendingFile::Create(target, sibling, 0600);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_TRUE(pending->file().WriteAll(std::string_view("new")));
  EXPECT_EQ(ReadFile(target), "old");
  ASSERT_TRUE(pending->Commit({}));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_FALSE(Exists(sibling));
  EXPECT_EQ(testing::ModeBits(target), 0600u);
}

// Given up on any path, by an early return or a failed rename, the unfinished sibling goes,
// unless the caller keeps a sibling whose name the next attempt rewrites.
TEST(PendingFileTest, WhatIsNotCommittedIsRemoved) {
  TempDir dir;
  const std::string target = dir.Join("binary");
  WriteFile(target, "old");
  {
    auto pending = PendingFile::Create(target, target + ".new", 0755);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->file().WriteAll(std::string_view("half")));
    EXPECT_TRUE(Exists(target + ".new"));
    PendingFile moved = std::move(*pending);  // the moved-from one removes nothing
    EXPECT_TRUE(Exists(target + ".new"));
  }
  EXPECT_FALSE(Exists(target + ".new"));
  EXPECT_EQ(ReadFile(target), "old");

  // A directory in the target's place makes the rename fail.
  const std::string blocked = dir.Join("blocked");
  std::filesystem::create_directories(blocked + "/inside");
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    auto pending = PendingFile::Create(blocked, blocked + ".new", 0755);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->file().WriteAll(std::string_view("whole")));
    Status committed = pending->Commit({.keep_sibling_if_rename_fails = keep});
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message().substr(0, 7), "rename ");
    pending = Fail("dropped");  // ends the pending file here
    EXPECT_EQ(Exists(blocked + ".new"), keep);
    if (keep) {
      EXPECT_EQ(ReadFile(blocked + ".new"), "whole");
    }
  }
}

// A link planted under the sibling's name is replaced, never written through; a descriptor kept
// open after the commit reads the content that went in.
TEST(PendingFileTest, NeverWritesThroughALinkAndCanKeepItsDescriptor) {
  TempDir dir;
  const std::string victim = dir.Join("victim");
  WriteFile(victim, "precious");
  const std::string target = dir.Join("release.staging");
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
  auto pending = PendingFile::Create(target, target + ".tmp", 0755);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_TRUE(pending->file().WriteAll(std::string_view("release")));
  ASSERT_TRUE(pending->Commit({.keep_open = true}));
  File file = pending->TakeFile();
  ASSERT_TRUE(file.is_open());
  ASSERT_TRUE(file.Rewind());
  char buf[16];
  auto n = file.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "release");
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(target), "release");
}

// An adopted file is the caller's: whether it is dropped, its rename fails or its commit goes
// through, nothing of what it holds is lost, and a commit moves it onto the target whole.
TEST(PendingFileTest, AnAdoptedFileIsNeverRemoved) {
  TempDir dir;
  const std::string partial = dir.Join("release.partial");
  const std::string target = dir.Join("v2.staging");
  const auto adopt = [&] {
    WriteFile(partial, "kept bytes");
    auto file = OpenRead(partial);
    EXPECT_TRUE(file) << file.error().message();
    return PendingFile::Adopt(std::move(*file), target);
  };

  { PendingFile dropped = adopt(); }
  EXPECT_EQ(ReadFile(partial), "kept bytes");

  std::filesystem::create_directories(target + "/inside");  // the rename fails
  {
    PendingFile blocked = adopt();
    Status committed = blocked.Commit({.sync_data = false});
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message().substr(0, 7), "rename ");
  }
  EXPECT_EQ(ReadFile(partial), "kept bytes");
  std::filesystem::remove_all(target);

  WriteFile(target, "older staging file");
  PendingFile whole = adopt();
  EXPECT_EQ(whole.path(), partial);
  ASSERT_TRUE(whole.Commit({.keep_open = true}));
  EXPECT_FALSE(Exists(partial));
  EXPECT_EQ(ReadFile(target), "kept bytes");
  File file = whole.TakeFile();
  char buf[16];
  auto n = file.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "kept bytes");
}

}  // namespace
}  // namespace kolvo::fs
