#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include "support/page_cache.h"
#include "support/temp_dir.h"

namespace kolvo::fs {
namespace {

using testing::ModeBits;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(FsPathTest, CleanJoinDir) {
  struct Case {
    const char* in;
    const char* clean;
  };
  constexpr Case kClean[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/b/../c", "a/c"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"/a/b/../../..", "/"},
      {"./", "."},
  };
  for (const Case& c : kClean)
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;

  EXPECT_EQ(Join({"/var/lib//kolvo/", "1.2_.._.._x.staging"}),
            "/var/lib/kolvo/1.2_.._.._x.staging");
  EXPECT_EQ(Join({"work", "..", "x"}), "x");
  EXPECT_EQ(Join({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(Join({"", ""}), "");

  EXPECT_EQ(Dir("/usr/local/bin/kolvo-node"), "/usr/local/bin");
  EXPECT_EQ(Dir("kolvo-node"), ".");
  EXPECT_EQ(Dir("/kolvo-node"), "/");
  EXPECT_EQ(Dir("a//b/"), "a/b");
}

TEST(FsTest, ErrorsCarryOperationPathAndSystemWording) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  WriteFile(dir.Join("file"), "x");

  auto open = OpenRead(missing);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "open " + missing + ": no such file or directory");

  auto st = Stat(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + missing + ": no such file or directory");

  auto ren = Rename(missing, dir.Join("other"));
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error().message(),
            "rename " + missing + " " + dir.Join("other") + ": no such file or directory");

  auto mk = MkdirAll(dir.Join("file/sub/deeper"), 0755);
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().message(), "mkdir " + dir.Join("file") + ": not a directory");

  auto rm = Remove(missing);
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "remove " + missing + ": no such file or directory");

  auto full = OpenWrite("/dev/full", 0644);
  ASSERT_TRUE(full) << full.error().message();
  auto wr = full->WriteAll(std::string_view("data"));
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().message(), "write /dev/full: no space left on device");
}

TEST(FsTest, CloseReportsFailureOnce) {
  TempDir dir;
  auto file = OpenWrite(dir.Join("f"), 0644);
  ASSERT_TRUE(file);
  const int fd = file->fd();
  ASSERT_EQ(::close(fd), 0);  // someone closed it behind our back
  auto st = file->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "close " + dir.Join("f") + ": bad file descriptor");
  EXPECT_FALSE(file->is_open());
}

TEST(FsTest, MkdirAllCreatesChainAndAcceptsExisting) {
  TempDir dir;
  const mode_t old = ::umask(022);
  const std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755));
  EXPECT_EQ(ModeBits(dir.Join("a")), 0755u);
  EXPECT_EQ(ModeBits(deep), 0755u);
  EXPECT_TRUE(MkdirAll(deep, 0755));
  EXPECT_TRUE(MkdirAll(deep + "/", 0755));
  ::umask(old);
}

TEST(FsTest, OpenWriteTruncatesAndChmodIgnoresUmask) {
  TempDir dir;
  const std::string path = dir.Join("f");
  WriteFile(path, "old and long content", 0600);
  const mode_t old = ::umask(077);
  auto file = OpenWrite(path, 0755);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->WriteAll(std::string_view("new")));
  ASSERT_TRUE(file->Sync());
  ASSERT_TRUE(file->Chmod(04755 & 0777));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeBits(path), 0755u);

  auto fresh = OpenWrite(dir.Join("fresh"), 0755);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ModeBits(dir.Join("fresh")), 0700u);  // the umask applies on creation
  ASSERT_TRUE(Chmod(dir.Join("fresh"), 0751));
  EXPECT_EQ(ModeBits(dir.Join("fresh")), 0751u);
  ::umask(old);
  EXPECT_TRUE(SyncDir(dir.path()));
}

TEST(FsTest, CreateFreshReplacesWhateverHasTheNameAndNeverFollowsALink) {
  TempDir dir;
  const std::string victim = dir.Join("victim");
  WriteFile(victim, "precious", 0644);
  ASSERT_EQ(::mkdir(dir.Join("occupied").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;  // what stands at the path beforehand
    std::string error;                              // empty: created
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, ""},
      {"stale file", [](const std::string& p) { WriteFile(p, "stale and longer", 0600); }, ""},
      {"link to a file",
       [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }, ""},
      {"dangling link",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink(dir.Join("created-through-link").c_str(), p.c_str()), 0);
       },
       ""},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       ": is a directory"},
  };
  const mode_t old = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(std::string("f-") + c.name);
    c.plant(path);
    auto file = CreateFresh(path, 0755);
    if (!c.error.empty()) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message(), "open " + path + c.error);
      continue;
    }
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->WriteAll(std::string_view("new")));
    ASSERT_TRUE(file->Close());
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadFile(path), "new");
  }
  ::umask(old);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(testing::Exists(dir.Join("created-through-link")));

  auto orphan = CreateFresh(dir.Join("none/f"), 0644);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "open " + dir.Join("none/f") + ": no such file or directory");
}

TEST(FsTest, CopyContentsLargeFileFromCurrentOffset) {
  TempDir dir;
  std::string content(3 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (char& c : content)
    c = static_cast<char>(rng());
  WriteFile(dir.Join("src"), content);

  auto src = OpenRead(dir.Join("src"));
  ASSERT_TRUE(src);
  char skip[10];
  ASSERT_EQ(*src->Read(skip), 10u);
  auto dst = OpenWrite(dir.Join("dst"), 0644);
  ASSERT_TRUE(dst);
  ASSERT_TRUE(CopyContents(*src, *dst));
  ASSERT_TRUE(dst->Close());
  EXPECT_TRUE(ReadFile(dir.Join("dst")) == content.substr(10));
}

// A copy that drops both sides as it goes holds no more than the last two windows of its
// destination in the page cache (those not yet waited for), and nothing of its source.
TEST(FsTest, CopyContentsDropsWhatItWasAskedToAsItGoes) {
  TempDir dir;
  if (testing::OnTmpfs(dir.path())) GTEST_SKIP() << "tmpfs keeps every page: nothing to drop";
  const size_t window = static_cast<size_t>(WritebackPacer::kWindow);
  std::string content(3 * window + 4321, '\0');
  std::mt19937 rng(11);
  for (char& c : content)
    c = static_cast<char>(rng());
  WriteFile(dir.Join("src"), content);
  testing::SyncFile(dir.Join("src"));
  const size_t pages = content.size() / testing::PageSize() + 1;

  for (const CopyCache cache : {CopyCache{true, true}, CopyCache{false, false}}) {
    SCOPED_TRACE(cache.drop_source ? "dropping" : "keeping");
    auto src = OpenRead(dir.Join("src"));
    ASSERT_TRUE(src);
    auto dst = CreateFresh(dir.Join("dst"), 0644);
    ASSERT_TRUE(dst);
    ASSERT_TRUE(CopyContents(*src, *dst, cache));
    if (cache.drop_source) {
      EXPECT_EQ(testing::CachedPages(dir.Join("src")), 0u);
      EXPECT_LE(testing::CachedPages(dir.Join("dst")), 2 * window / testing::PageSize() + 1);
    } else {
      // The kernel may evict some under memory pressure, never drop them all.
      EXPECT_GT(testing::CachedPages(dir.Join("dst")), pages / 2);
    }
    ASSERT_TRUE(dst->Sync());
    ASSERT_TRUE(dst->Close());
    EXPECT_TRUE(ReadFile(dir.Join("dst")) == content);
  }
  EXPECT_GT(testing::CachedPages(dir.Join("src")), pages / 2);  // a copy that keeps reads it in
}

TEST(FsTest, CopyContentsFallsBackForPseudoFilesAndReportsWriteSide) {
  TempDir dir;
  // procfs reports size 0, so the kernel copy sees nothing; the buffered loop must take over.
  auto src = OpenRead("/proc/self/status");
  ASSERT_TRUE(src);
  auto dst = OpenWrite(dir.Join("status"), 0644);
  ASSERT_TRUE(dst);
  ASSERT_TRUE(CopyContents(*src, *dst));
  ASSERT_TRUE(dst->Close());
  EXPECT_NE(ReadFile(dir.Join("status")).find("SigBlk:"), std::string::npos);

  WriteFile(dir.Join("small"), "payload");
  auto src2 = OpenRead(dir.Join("small"));
  ASSERT_TRUE(src2);
  auto full = OpenWrite("/dev/full", 0644);
  ASSERT_TRUE(full);
  auto st = CopyContents(*src2, *full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");
}

TEST(FsTest, ReadFileWhole) {
  TempDir dir;
  WriteFile(dir.Join("cfg"), "a: 1\n");
  auto text = fs::ReadFile(dir.Join("cfg"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a: 1\n");
  auto missing = fs::ReadFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none") + ": no such file or directory");
}

}  // namespace
}  // namespace kolvo::fs
