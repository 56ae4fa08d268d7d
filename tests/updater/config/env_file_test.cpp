/*
 * Tests the reader of the updater's environment file. ParseEnvironmentFile turns text into a
 * name-to-value map, or into an error that names the file and the line. Environment::Read joins
 * such a file with the process environment. The parse tests pin down which shell-like forms are
 * taken and which are refused. The fixture tests check precedence, Lookup, Expand and the Absence
 * messages, and that files whose mode or owner lets others in are refused. The last test forks a
 * child that drops to uid 65534 and reads a file only root may open.
 */
#include "updater/config/env_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace kolvo::updater {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// Each case pairs input text with the exact map expected; "/e" is only the file name that prefixes
// error messages.
TEST(ParseEnvironmentFileTest, TakesWhatReadsTheSameUnderTheUnit) {
  struct Case {
    const char* name;
    std::string text;
    Values want;
  };
  const Case cases[] = {
      {"plain", "KOLVO_NODE_SECRET=abc\n", {{"KOLVO_NODE_SECRET", "abc"}}},
      {"no final line feed, CRLF, blanks around the line",
       "  A=1 \r\nB=2",
       {{"A", "1"}, {"B", "2"}}},
      {"comments, blank lines, a line without =",
       "# a comment\n\n   ; another\n\t\nJUST_A_WORD\nA=x\n",
       {{"A", "x"}}},
      {"unquoted: inner blanks, quotes and # stay, backslash keeps the next character",
       "A=a b  'c\" #d\nB=x\\ y\\\\z\\$w\n",
       {{"A", "a b  'c\" #d"}, {"B", "x y\\z$w"}}},
      {"single quotes: everything as it is",
       "A='  a #b \\n \"c\" $d '\n",
       {{"A", "  a #b \\n \"c\" $d "}}},
      {"double quotes: four escapes",
       "A=\" a \\\" \\\\ \\$ \\` b \"\n",
       {{"A", " a \" \\ $ ` b "}}},
      {"blanks between = and a quote", "A=   'x'  \n", {{"A", "x"}}},
      {"empty values", "A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"the last assignment wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"= inside the value", "P=http://u:p=w@h:3128\n", {{"P", "http://u:p=w@h:3128"}}},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvironmentFile(c.text, "/e");
    // ASSERT ends the whole test at the first failing case, so the case name is streamed to tell
    // which one it was.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseEnvironmentFileTest, RefusesWhatMightReadOtherwiseNamingTheLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string name =
      "the text before \"=\" is not a variable name (letters, digits and \"_\", not starting with "
      "a digit, nothing before it)";
  // The NUL case builds its string with an explicit length of 6, since constructing from the
  // literal alone would stop at the \0.
  const Case cases[] = {
      {"export A=1\n", "/e line 1: " + name},
      {"# c\nA =1\n", "/e line 2: " + name},
      {"1A=x\n", "/e line 1: " + name},
      {"=x\n", "/e line 1: " + name},
      {"A-B=x\n", "/e line 1: " + name},
      {"A='abc\ndef'\n", "/e line 1: a single quote that does not end on its line"},
      {"A=\"abc\n", "/e line 1: a double quote that does not end on its line"},
      {"A='a'b\n", "/e line 1: text after the closing quote"},
      {"A=\"a\" b\n", "/e line 1: text after the closing quote"},
      {"A=\"a\\nb\"\n",
       "/e line 1: a backslash inside double quotes may only escape \" \\ $ or ` (put the value in "
       "single quotes)"},
      {"A=abc\\\nB=1\n",
       "/e line 1: a backslash at the end of the line (a continuation): write the value on one "
       "line"},
      {std::string("A=a\0b\n", 6), "/e line 1: a NUL byte"},
      {"A=1\nB=a\rb\n", "/e line 2: a carriage return inside the line"},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvironmentFile(c.text, "/e");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

class EnvironmentTest : public ::testing::Test {
 protected:
  // Unsets what the tests set so the variables do not leak into later tests in the same process.
  ~EnvironmentTest() override {
    unsetenv("KV_ENV_SET");
    unsetenv("KV_ENV_EMPTY");
  }
  // Unlinking first makes WriteFile create a new file owned by this process's user, because the
  // owner test may have handed the old one to uid 65534. The chmod afterwards sets the exact mode,
  // however WriteFile applied it.
  std::string File(const std::string& text, unsigned mode = 0600) {
    const std::string path = dir_.Join("updater.env");
    ::unlink(path.c_str());  // a fresh file, root's again
    testing::WriteFile(path, text, mode);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  testing::TempDir dir_;
};

// The process environment wins, an empty value too; the file fills in only what it lacks.
TEST_F(EnvironmentTest, TheProcessEnvironmentWinsAndTheFileFillsIn) {
  setenv("KV_ENV_SET", "from-process", 1);
  setenv("KV_ENV_EMPTY", "", 1);
  const std::string path =
      File("KV_ENV_SET=from-file\nKV_ENV_EMPTY=from-file\nKV_ENV_FILE=f\nKV_ENV_BLANK=\n");
  // The second field decides whether a missing file is an error, as the next test shows.
  Result<Environment> env = Environment::Read({path, true});
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->Lookup("KV_ENV_SET"), "from-process");
  EXPECT_EQ(env->Lookup("KV_ENV_EMPTY"), "");
  EXPECT_EQ(env->Lookup("KV_ENV_FILE"), "f");
  EXPECT_EQ(env->Lookup("KV_ENV_NONE"), std::nullopt);
  EXPECT_EQ(env->Expand("a=${KV_ENV_SET} b=$KV_ENV_FILE c=${KV_ENV_NONE}."),
            "a=from-process b=f c=.");
  // Nothing of the file reaches the process environment, which children inherit.
  EXPECT_EQ(std::getenv("KV_ENV_FILE"), nullptr);

  // Absence gives "" when a non-empty value exists, and otherwise a phrase saying where the name
  // was empty or not found. An empty process value wins over the file, so its message names the
  // environment.
  EXPECT_EQ(env->Absence("KV_ENV_SET"), "");
  EXPECT_EQ(env->Absence("KV_ENV_FILE"), "");
  EXPECT_EQ(env->Absence("KV_ENV_EMPTY"), "is empty in the environment");
  EXPECT_EQ(env->Absence("KV_ENV_BLANK"), "is empty in " + path);
  EXPECT_EQ(env->Absence("KV_ENV_NONE"), "is not set in the environment nor in " + path);
}

TEST_F(EnvironmentTest, AMissingFileIsEmptyUnlessNamedAndNoneIsTheEnvironmentAlone) {
  const std::string missing = dir_.Join("absent.env");
  Result<Environment> env = Environment::Read({missing, false});
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->Absence("KV_ENV_NONE"),
            "is not set in the environment nor in " + missing + " (no such file)");

  env = Environment::Read({missing, true});
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(), "open " + missing + ": no such file or directory");

  // An empty path means no file at all, so the message mentions only the environment.
  env = Environment::Read({"", true});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Absence("KV_ENV_NONE"), "is not set in the environment");
}

// It holds the node secret: anyone else who could read it has the secret, and anyone else who
// could write it decides where the updater connects.
TEST_F(EnvironmentTest, AFileOpenToGroupOrOthersIsRefused) {
  // Every mode here grants group or others read or write, and each is refused. 0711 passes below
  // because execute bits alone are not refused. The mode is shown as four octal digits, as in
  // "0640".
  for (const unsigned mode : {0640u, 0620u, 0604u, 0602u, 0644u}) {
    const std::string path = File("A=1\n", mode);
    Result<Environment> env = Environment::Read({path, false});
    ASSERT_FALSE(env.has_value()) << std::oct << mode;
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", mode);
    EXPECT_EQ(env.error().message(),
              path + " may be read or written by group or others (mode " + shown +
                  "): an environment file holds the node secret, for its owner alone (chmod 600)");
  }
  for (const unsigned mode : {0600u, 0400u, 0700u, 0711u}) {
    EXPECT_TRUE(Environment::Read({File("A=1\n", mode), false}).has_value()) << std::oct << mode;
  }
  // Only root can chown the file to uid 65534. A file owned by neither root nor the effective user
  // is refused.
  if (::geteuid() == 0) {
    const std::string path = File("A=1\n");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    Result<Environment> env = Environment::Read({path, false});
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().message(),
              path + " is owned by uid 65534, not by root or by this process's user (uid 0)");
  }
  // A syntax error names the file and the line.
  Result<Environment> env = Environment::Read({File("A=1\nexport B=2\n"), false});
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(env.error().message().starts_with(dir_.Join("updater.env") + " line 2: "))
      << env.error().message();
}

// The unit's file is root's and closed to everyone else: another user's status or check-config
// goes on without it, and a reference that found nothing says why. (A named file is still an
// error.) Run as nobody in a child, which root can become.
TEST(EnvironmentFileClosedTest, TheUnitsFileClosedToThisUserIsSkippedAndSaidSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user than the file's owner";
  kolvo::testing::TempDir dir("/tmp");
  // 0755 lets uid 65534 enter the directory, so its failure comes from the 0600 file itself.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.Join("updater.env");
  kolvo::testing::WriteFile(file, "KOLVO_TEST_CLOSED=secret\n", 0600);
  ::unsetenv("KOLVO_TEST_CLOSED");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child's exit code names the failed step: 2 is dropping privileges, 3 is the read failing
  // or the value being visible, 4 is a wrong Absence text, and 5 is the named read succeeding.
  // setgid must come before setuid, because after setuid the process may no longer change its
  // group. _exit skips the test framework's exit handlers in the child.
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Result<Environment> unit = Environment::Read({file, false});
    if (!unit || unit->Lookup("KOLVO_TEST_CLOSED")) ::_exit(3);
    if (unit->Absence("KOLVO_TEST_CLOSED") !=
        "is not set in the environment nor in " + file + " (not readable by uid 65534)") {
      ::_exit(4);
    }
    ::_exit(Environment::Read({file, true}) ? 5 : 0);
  }
  int status = 0;
  // The parent only sees the child's exit status, so 0 means every check in the child passed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed (see the test)";
}

}  // namespace
}  // namespace kolvo::updater
