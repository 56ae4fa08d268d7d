#include "base/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kolvo {
namespace {

constexpr const char* kDefault = "/etc/kolvo-node/updater.yaml";
constexpr const char* kUsage =
    "Usage of kolvo-node-updater:\n"
    "  -c string\n"
    "    \tupdater config path (default \"/etc/kolvo-node/updater.yaml\")\n";

struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  std::optional<std::string> error;  // nothing when parsing succeeds
  std::string value;                 // -c after parsing (successful cases)
  std::vector<std::string> rest;     // what was left unread (successful cases)
  std::string output;                // everything the set wrote
};

// Test listings name a case by its label rather than by its bytes.
void PrintTo(const ParseCase& tc, std::ostream* os) {
  *os << tc.label;
}

class FlagSetParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetParseTest, ParsesLikeTheCommandLineOfTheUpdater) {
  const ParseCase& tc = GetParam();
  std::string output;
  FlagSet flags("kolvo-node-updater", [&](std::string_view text) { output += text; });
  const std::string* path = flags.String("c", kDefault, "updater config path");

  Status parsed = flags.Parse(tc.args);

  EXPECT_EQ(output, tc.output);
  if (tc.error) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), *tc.error);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*path, tc.value);
  EXPECT_EQ(std::vector<std::string>(flags.Args().begin(), flags.Args().end()), tc.rest);
}

std::string Failure(const std::string& message) {
  return message + "\n" + kUsage;
}

const ParseCase kParseCases[] = {
    {"Empty", {}, {}, kDefault, {}, ""},
    {"OneDash", {"-c", "a.yaml"}, {}, "a.yaml", {}, ""},
    {"TwoDashes", {"--c", "a.yaml"}, {}, "a.yaml", {}, ""},
    {"Equals", {"-c=a.yaml"}, {}, "a.yaml", {}, ""},
    {"TwoDashesEquals", {"--c=a.yaml"}, {}, "a.yaml", {}, ""},
    {"EqualsEmptyValue", {"-c="}, {}, "", {}, ""},
    {"EqualsInsideValue", {"-c=a=b"}, {}, "a=b", {}, ""},
    {"ValueStartingWithDash", {"-c", "-x"}, {}, "-x", {}, ""},
    {"ValueIsDoubleDash", {"-c", "--"}, {}, "--", {}, ""},
    {"LastWins", {"-c", "a", "-c", "b"}, {}, "b", {}, ""},
    {"WordEndsOptions", {"extra", "-c", "b"}, {}, kDefault, {"extra", "-c", "b"}, ""},
    {"WordAfterOption", {"-c", "a", "extra", "-c", "b"}, {}, "a", {"extra", "-c", "b"}, ""},
    {"LoneDashEndsOptions", {"-", "-c", "b"}, {}, kDefault, {"-", "-c", "b"}, ""},
    {"EmptyElementEndsOptions", {"", "-c", "b"}, {}, kDefault, {"", "-c", "b"}, ""},
    {"DoubleDashConsumed", {"--", "-c", "b"}, {}, kDefault, {"-c", "b"}, ""},
    {"DoubleDashAfterOption", {"-c", "a", "--", "-x"}, {}, "a", {"-x"}, ""},
    {"UndefinedIsNotSkippedAfterWord", {"extra", "-x"}, {}, kDefault, {"extra", "-x"}, ""},

    {"NeedsArgument",
     {"-c"},
     "flag needs an argument: -c",
     "",
     {},
     Failure("flag needs an argument: -c")},
    {"NeedsArgumentTwoDashes",
     {"--c"},
     "flag needs an argument: -c",
     "",
     {},
     Failure("flag needs an argument: -c")},
    {"NeedsArgumentAfterValue",
     {"-c", "a", "-c"},
     "flag needs an argument: -c",
     "",
     {},
     Failure("flag needs an argument: -c")},
    {"NotDefined",
     {"-x"},
     "flag provided but not defined: -x",
     "",
     {},
     Failure("flag provided but not defined: -x")},
    {"NotDefinedTwoDashesWithValue",
     {"--x=1"},
     "flag provided but not defined: -x",
     "",
     {},
     Failure("flag provided but not defined: -x")},
    {"NotDefinedCaseMatters",
     {"-C", "a"},
     "flag provided but not defined: -C",
     "",
     {},
     Failure("flag provided but not defined: -C")},
    {"NotDefinedAfterGoodOption",
     {"-c", "a", "-x"},
     "flag provided but not defined: -x",
     "",
     {},
     Failure("flag provided but not defined: -x")},
    {"ThreeDashes", {"---c"}, "bad flag syntax: ---c", "", {}, Failure("bad flag syntax: ---c")},
    {"NameStartsWithEquals",
     {"-=x"},
     "bad flag syntax: -=x",
     "",
     {},
     Failure("bad flag syntax: -=x")},
    {"TwoDashesThenEquals",
     {"--=x"},
     "bad flag syntax: --=x",
     "",
     {},
     Failure("bad flag syntax: --=x")},

    {"HelpShort", {"-h"}, "flag: help requested", "", {}, kUsage},
    {"HelpLong", {"-help"}, "flag: help requested", "", {}, kUsage},
    {"HelpShortTwoDashes", {"--h"}, "flag: help requested", "", {}, kUsage},
    {"HelpLongTwoDashes", {"--help"}, "flag: help requested", "", {}, kUsage},
    {"HelpWithValue", {"-help=yes"}, "flag: help requested", "", {}, kUsage},
    {"HelpAfterOption", {"-c", "a", "-h"}, "flag: help requested", "", {}, kUsage},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlagSetParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& test_info) { return std::string(test_info.param.label); });

TEST(FlagSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  std::string output;
  FlagSet flags("tool", [&](std::string_view text) { output += text; });
  const std::string* h = flags.String("h", "", "host");
  ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-h", "example"}).has_value());
  EXPECT_EQ(*h, "example");
  EXPECT_EQ(output, "");
}

TEST(FlagSetTest, UsageListsOptionsByNameAndOmitsEmptyDefaults) {
  FlagSet flags("tool", [](std::string_view) {});
  flags.String("zone", "a \"b\"\n", "zone name\nsecond line");
  flags.String("addr", "", "listen address");
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -addr string\n"
            "    \tlisten address\n"
            "  -zone string\n"
            "    \tzone name\n"
            "    \tsecond line (default \"a \\\"b\\\"\\n\")\n");
}

// An unlisted option parses like any other and stays out of the usage block.
TEST(FlagSetTest, UnlistedOptionsParseButAreNotListed) {
  std::string written;
  FlagSet flags("tool", [&](std::string_view text) { written += text; });
  const std::string* c = flags.String("c", "/etc/x", "config");
  const std::string* extra = flags.UnlistedString("extra", "dflt", "not shown");
  ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-extra", "v", "-c", "y"}));
  EXPECT_EQ(*extra, "v");
  EXPECT_EQ(*c, "y");
  EXPECT_EQ(flags.Usage(), "Usage of tool:\n  -c string\n    \tconfig (default \"/etc/x\")\n");
  EXPECT_EQ(written, "");
}

TEST(FlagSetTest, SwitchesTakeNoValueButMayBeSetExplicitly) {
  const struct {
    std::vector<std::string> args;
    bool json;
    std::string config;
    std::vector<std::string> rest;
    const char* error;
  } kCases[] = {
      {{}, false, "d", {}, nullptr},
      {{"--json", "-c", "f"}, true, "f", {}, nullptr},
      {{"-json", "v2"}, true, "d", {"v2"}, nullptr},
      {{"-json=false"}, false, "d", {}, nullptr},
      {{"--json=1", "--json=F"}, false, "d", {}, nullptr},
      {{"-json=maybe"}, false, "d", {}, "invalid boolean value \"maybe\" for -json"},
  };
  for (const auto& c : kCases) {
    FlagSet flags("tool", [](std::string_view) {});
    const bool* json = flags.Bool("json", "print JSON");
    const std::string* config = flags.String("c", "d", "config");
    Status parsed = flags.Parse(c.args);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(*config, c.config);
    EXPECT_EQ(std::vector<std::string>(flags.Args().begin(), flags.Args().end()), c.rest);
  }
}

TEST(FlagSetTest, ValuesStayReachableAsOptionsAreAdded) {
  FlagSet flags("tool", [](std::string_view) {});
  const std::string* first = flags.String("a", "1", "");
  for (int i = 0; i < 50; ++i)
    flags.String("o" + std::to_string(i), "", "");
  ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-a", "2"}).has_value());
  EXPECT_EQ(*first, "2");
}

}  // namespace
}  // namespace kolvo
