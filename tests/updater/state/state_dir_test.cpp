/*
 * Tests StateDir, which opens the state directory once and then reads, writes and removes files
 * relative to that open handle. Open creates a missing directory with mode 0700 and refuses one
 * that is a link, not a directory, or writable by other users. When the directory cannot be
 * created, Open still succeeds but records a problem, which later reads and writes report.
 * Timestamp conversion and the stripping of URL queries from stored error text are tested
 * alongside.
 */
#include "updater/state/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "updater/state/cycle_state.h"

namespace kolvo::updater {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps the setuid, setgid and sticky bits too; lstat reports a link's own mode. If lstat fails,
// the failure is flagged and the zeroed struct yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StateDirTest, CreatesItselfClosedAndWritesFilesForItsOwnerOnly) {
  TempDir dir;
  // Several missing levels lie under the temp dir, so Open creates parent directories as well.
  const std::string path = dir.Join("var/lib/releases.state");
  Result<StateDir> state = StateDir::Open(path);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->problem());
  EXPECT_EQ(ModeOf(path), 0700u);
  // The file comes out owner-only at 0600, and the temporary dot-prefixed name used for the write
  // is gone afterwards.
  ASSERT_TRUE(state->Write("state.json", "{}\n"));
  EXPECT_EQ(ModeOf(path + "/state.json"), 0600u);
  EXPECT_TRUE(state->Has("state.json"));
  // Read takes a byte limit and wraps the content in an optional inside the result.
  EXPECT_EQ(state->Read("state.json", 16).value(), std::optional<std::string>("{}\n"));
  EXPECT_FALSE(std::filesystem::exists(path + "/.state.json.tmp"));
  ASSERT_TRUE(state->Remove("state.json"));
  EXPECT_FALSE(state->Has("state.json"));
  EXPECT_TRUE(state->Remove("state.json"));  // nothing to remove is fine
}

// The directory is used through the descriptor opened first: a link planted in its place later
// leads nowhere.
TEST(StateDirTest, FilesGoWhereTheDirectoryWasOpened) {
  TempDir dir;
  const std::string path = dir.Join("state");
  Result<StateDir> state = StateDir::Open(path);
  ASSERT_TRUE(state);
  // Once Open has run, moving the directory and planting a link under its old name changes
  // nothing, so Write resolves names against the held handle, not by walking the path again.
  std::filesystem::rename(path, dir.Join("moved"));
  std::filesystem::create_directories(dir.Join("elsewhere"));
  std::filesystem::create_symlink(dir.Join("elsewhere"), path);
  ASSERT_TRUE(state->Write("held-releases.jsonl", "x\n"));
  EXPECT_EQ(ReadFile(dir.Join("moved/held-releases.jsonl")), "x\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("elsewhere/held-releases.jsonl")));
}

TEST(StateDirTest, RefusesWhatOthersCouldHaveArranged) {
  TempDir dir;
  const std::string path = dir.Join("state");
  struct Case {
    const char* name;
    // Each arrange builds one refused shape at the path; the lambdas capture nothing, so they
    // convert to plain function pointers.
    void (*arrange)(const TempDir&, const std::string&);
    std::string why;
  };
  const Case cases[] = {
      {"link",
       [](const TempDir& d, const std::string& p) {
         std::filesystem::create_directories(d.Join("real"));
         std::filesystem::create_symlink(d.Join("real"), p);
       },
       "is a symbolic link"},
      {"file", [](const TempDir&, const std::string& p) { WriteFile(p, "", 0600); },
       "is not a directory"},
      {"group-writable",
       [](const TempDir&, const std::string& p) {
         std::filesystem::create_directories(p);
         ::chmod(p.c_str(), 0770);
       },
       "is writable by other users (mode 0770)"},
      {"world-writable",
       [](const TempDir&, const std::string& p) {
         // The message prints the mode as four octal digits, so the sticky bit shows as 1777; the
         // sticky bit does not make a world-writable directory acceptable.
         std::filesystem::create_directories(p);
         ::chmod(p.c_str(), 01777);
       },
       "is writable by other users (mode 1777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts clean, since the previous case left its shape at the same path.
    std::filesystem::remove_all(path);
    c.arrange(dir, path);
    // Open and OpenExisting refuse with the same text, and StateDirProblem below reports it too.
    for (auto open : {&StateDir::Open, &StateDir::OpenExisting}) {
      Result<StateDir> state = open(path);
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().message(), "paths.state_dir " + path + " " + c.why);
    }
    EXPECT_EQ(StateDirProblem(path), "paths.state_dir " + path + " " + c.why);
  }
}

// Under a file, the directory cannot be made: no refusal, but nothing can be kept either.
TEST(StateDirTest, ADirectoryThatCannotBeMadeIsUnavailable) {
  TempDir dir;
  WriteFile(dir.Join("plain"), "", 0600);
  // A regular file stands where a parent directory should be, so creation fails without any of the
  // refusals above.
  const std::string path = dir.Join("plain/state");
  Result<StateDir> state = StateDir::Open(path);
  // Open succeeds with a recorded problem: reads return nullopt, and writes fail with that
  // problem's message.
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->problem());
  EXPECT_EQ(state->Read("state.json", 16).value(), std::nullopt);
  Status written = state->Write("state.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), state->problem()->message());
  EXPECT_NE(StateDirProblem(path), "");
  // A directory that does not exist yet but can be made is no problem.
  EXPECT_EQ(StateDirProblem(dir.Join("later/state")), "");
  // StateDirProblem checks without creating anything: the would-be parent is still absent
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("later")));
}

TEST(StateDirTest, TimeStampsOutsideWhatTheClockHoldsAreNone) {
  // Negative and overly large millisecond counts give nullopt instead of a time, and an accepted
  // value round-trips through UnixMillis unchanged.
  EXPECT_EQ(FromUnixMillis(-1), std::nullopt);
  EXPECT_EQ(FromUnixMillis(INT64_MAX), std::nullopt);
  EXPECT_EQ(FromUnixMillis(253'402'300'800'000), std::nullopt);
  ASSERT_TRUE(FromUnixMillis(1'765'800'000'000));
  EXPECT_EQ(UnixMillis(*FromUnixMillis(1'765'800'000'000)), 1'765'800'000'000);

  // A damaged state file with such stamps reads as if they were not there.
  TempDir dir;
  Result<StateDir> state = StateDir::Open(dir.path());
  ASSERT_TRUE(state);
  // installed_at is INT64_MAX and last_cycle_ended lies past the accepted range, so both read as
  // absent while the version and the rest of the file still load.
  ASSERT_TRUE(state->Write(kCycleStateName,
                           "{\"installed_version\":\"v1\",\"installed_at_unix_ms\":"
                           "9223372036854775807,\"last_cycle_ended_unix_ms\":9000000000000000}"));
  Result<CycleState> read = ReadCycleState(*state);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->installed_version, "v1");
  EXPECT_FALSE(read->installed_at);
  EXPECT_FALSE(read->last_cycle_ended);
}

TEST(StateDirTest, ErrorTextsKeptInTheStateLoseTheirURLQueries) {
  struct Case {
    const char* in;
    const char* out;
  };
  // After a URL with a scheme, a query or a fragment is replaced by "?…" up to the URL's end at a
  // space or quote. A "?" with no scheme before it is kept.
  const Case cases[] = {
      {"download status=404", "download status=404"},
      {"GET https://r.example/v2?sig=SECRET&exp=1 failed: timeout",
       "GET https://r.example/v2?… failed: timeout"},
      {"panel GET http://p/x?current_version=1.0 status=401; then 'https://m/y#frag'",
       "panel GET http://p/x?… status=401; then 'https://m/y?…'"},
      {"ends with https://a/b?c", "ends with https://a/b?…"},
      {"no scheme ?q=1 here", "no scheme ?q=1 here"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WithoutURLQueries(c.in), c.out) << c.in;

  TempDir dir;
  Result<StateDir> state = StateDir::Open(dir.path());
  ASSERT_TRUE(state);
  CycleState cycle;
  // The error text is stored in the cycle state file, so its query must be stripped on write; the
  // file must not contain the token and stays owner-only.
  cycle.last_cycle_error = "GET https://r/v2?token=SECRET failed";
  ASSERT_TRUE(WriteCycleState(*state, cycle));
  EXPECT_EQ(ReadFile(dir.Join(kCycleStateName)).find("SECRET"), std::string::npos);
  EXPECT_EQ(ModeOf(dir.Join(kCycleStateName)), 0600u);
}

}  // namespace
}  // namespace kolvo::updater
