#include "buildinfo/info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kolvo::buildinfo {
namespace {

// What the compiler building this test reports of itself; the record is built by the same one.
#if defined(__clang__)
const std::string kCompilerVersion = __clang_version__;
#else
const std::string kCompilerVersion = __VERSION__;
#endif

// Must run before any Set in this process. ctest runs every test in a process of its own; run
// by hand, this test comes first in the file.
TEST(BuildInfoTest, CurrentBeforeSetGivesInitialValues) {
  const BuildInfo info = Current();
  EXPECT_EQ(info.version, "dev");
  EXPECT_EQ(info.commit, "none");
  EXPECT_EQ(info.built_at, "unknown");
  EXPECT_NE(info.toolchain_version.find(kCompilerVersion), std::string::npos)
      << info.toolchain_version;
  EXPECT_EQ(info.platform, "linux/amd64");
}

TEST(BuildInfoTest, SetTrimsAndFillsDefaults) {
  const struct {
    const char* label;
    std::string version, commit, built_at;
    std::string want_version, want_commit, want_built_at;
  } cases[] = {
      {"AsGiven", "1.4.2", "3f2a9c1", "20240102T030405Z", "1.4.2", "3f2a9c1", "20240102T030405Z"},
      {"AsciiSpace", " 1.4.2\n", "\t3f2a9c1 ", "\r\n20240102T030405Z\v\f", "1.4.2", "3f2a9c1",
       "20240102T030405Z"},
      // U+00A0, U+3000, U+2003, U+0085, U+2028 around the values.
      {"UnicodeSpace", "\u00a01.4.2\u3000",
       "\u2003"
       "3f2a9c1\u0085",
       "\u202f20240102T030405Z\u2028", "1.4.2", "3f2a9c1", "20240102T030405Z"},
      {"Empty", "", "", "", "dev", "none", "unknown"},
      {"BlanksAndTabs", " \t ", "  \t\t", "\n", "dev", "none", "unknown"},
      {"UnicodeBlanks", "\u00a0\u2009", "\u3000", "\u0085\u2029", "dev", "none", "unknown"},
      {"InnerBlankKept", " 1.4 beta ", "a\u00a0b", "2024 01 02", "1.4 beta", "a\u00a0b",
       "2024 01 02"},
      // A zero-width space is not white space: it is the value.
      {"ZeroWidthSpaceIsText", "\u200b", "x", "y", "\u200b", "x", "y"},
      {"OnlyOneBlank", "1.0", "", "20240102T030405Z", "1.0", "none", "20240102T030405Z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Set(tc.version, tc.commit, tc.built_at);
    const BuildInfo info = Current();
    EXPECT_EQ(info.version, tc.want_version);
    EXPECT_EQ(info.commit, tc.want_commit);
    EXPECT_EQ(info.built_at, tc.want_built_at);
    EXPECT_NE(info.toolchain_version.find(kCompilerVersion), std::string::npos);
    EXPECT_EQ(info.platform, "linux/amd64");
  }
}

TEST(BuildInfoTest, SecondSetReplacesEveryField) {
  Set("1.0.0", "aaaaaaa", "20240101T000000Z");
  Set("2.0.0", "bbbbbbb", "20250101T000000Z");
  BuildInfo info = Current();
  EXPECT_EQ(info.version, "2.0.0");
  EXPECT_EQ(info.commit, "bbbbbbb");
  EXPECT_EQ(info.built_at, "20250101T000000Z");

  Set(" ", "", "\t");  // blanks go back to the defaults, not to the earlier values
  info = Current();
  EXPECT_EQ(info.version, "dev");
  EXPECT_EQ(info.commit, "none");
  EXPECT_EQ(info.built_at, "unknown");
}

TEST(BuildInfoTest, ReadersNeverSeeAHalfWrittenRecord) {
  // Long values so that a torn copy could not pass for either record.
  const std::string a(200, 'a'), b(300, 'b');
  Set(a, a, a);
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const BuildInfo info = Current();
        const bool all_a = info.version == a && info.commit == a && info.built_at == a;
        const bool all_b = info.version == b && info.commit == b && info.built_at == b;
        if (!all_a && !all_b) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i)
    Set(i % 2 ? a : b, i % 2 ? a : b, i % 2 ? a : b);
  stop = true;
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kolvo::buildinfo
