#include "updater/config/syntax.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;

struct ValidDuration {
  const char* text;
  std::chrono::nanoseconds want;
};

TEST(DurationTest, ValidTexts) {
  const ValidDuration kCases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"1h30m", 90min},
      {"5m", 5min},
      {"+5m", 5min},
      {"-1h30m", -90min},
      {"-5s", -5s},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2us", 2us},
      {"2\u00b5s", 2us},  // micro sign
      {"2\u03bcs", 2us},  // Greek mu
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"1.0000000009s", 1s},  // below a nanosecond is cut
      {"0.1h", 6min},
      {"1.23456789s", 1234567890ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h", 2562047h},
  };
  for (const auto& c : kCases) {
    auto got = ParseDurationText(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Durations shown to an operator are written in the syntax of the configuration, and the
// parser reads each back to the same count.
TEST(DurationTest, FormatWritesTheConfigurationsSyntax) {
  const std::pair<std::chrono::nanoseconds, const char*> kCases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {1500ns, "1500ns"},
      {300ms, "300ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m"},
      {65s, "1m5s"},
      {65047996854ns, "1m5.047996854s"},
      {90min, "1h30m"},
      {6h, "6h"},
      {1h + 5s, "1h5s"},
      {1h + 1min + 1s + 1ms, "1h1m1.001s"},
      {-90min, "-1h30m"},
      {-5ms, "-5ms"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [duration, text] : kCases) {
    EXPECT_EQ(FormatDuration(duration), text) << duration.count();
    Result<std::chrono::nanoseconds> back = ParseDurationText(FormatDuration(duration));
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, duration) << text;
  }
}

struct BadDuration {
  const char* text;
  const char* message;
};

TEST(DurationTest, Messages) {
  const BadDuration kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h.m", R"(time: invalid duration "1h.m")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036s1s", R"(time: invalid duration "9223372036s1s")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"2\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "2\xc2\xb5")"},
      {"\"1\\s", R"(time: invalid duration "\"1\\s")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
  };
  for (const auto& c : kCases) {
    auto got = ParseDurationText(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Sets variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      names_.push_back(name);
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& name : names_)
      unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

struct Expansion {
  const char* text;
  const char* want;
};

TEST(ExpandEnvironmentTest, Table) {
  ScopedEnv env({{"KV_A", "alpha"},
                 {"KV_EMPTY", ""},
                 {"1", "one"},
                 {"10", "ten"},
                 {"$", "dollar"},
                 {"*", "star"},
                 {"NAME:-x", "whole"},
                 {"KV_DOLLAR", "$KV_A"},
                 {"KV_UNSET", nullptr},
                 {"_kv", "under"}});
  const Expansion kCases[] = {
      {"plain text", "plain text"},
      {"$KV_A", "alpha"},
      {"${KV_A}", "alpha"},
      {"x$KV_A.y", "xalpha.y"},
      {"$KV_A_B", ""},  // the longest name is KV_A_B
      {"${KV_A}_B", "alpha_B"},
      {"$_kv!", "under!"},
      {"[$KV_UNSET]", "[]"},
      {"[$KV_EMPTY]", "[]"},
      {"$KV_DOLLAR", "$KV_A"},  // values are not scanned again
      {"end$", "end$"},
      {"a $ b", "a $ b"},
      {"$/path", "$/path"},
      {"$.x", "$.x"},
      {"$:x", "$:x"},
      {"$'x'", "$'x'"},
      {"$\nx", "$\nx"},
      {"$\xc3\xa9", "$\xc3\xa9"},
      {"$10", "one0"},
      {"${10}", "ten"},
      {"$$", "dollar"},
      {"${$}", "dollar"},
      {"$*x", "starx"},
      {"${*}", "star"},
      {"${NAME:-x}", "whole"},
      {"${KV_A", "KV_A"},  // no "}" anywhere: "${" vanishes
      {"a${}b", "ab"},
      {"${KV_A\n}", ""},    // the name holds a line break
      {"${x\ny}z}", "z}"},  // the first "}" closes, even on a later line
      {"$$KV_A", "dollarKV_A"},
      {"$-$@$#$?$!", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ExpandEnvironment(c.text), c.want) << "text: " << c.text;
  }
}

TEST(ExpandEnvironmentTest, UnsetDollarVariable) {
  ScopedEnv env({{"$", nullptr}});
  EXPECT_EQ(ExpandEnvironment("a$$b"), "ab");
}

// The references check-config names are exactly the ones the expansion replaces.
TEST(ExpandEnvironmentTest, FindsTheReferencesItReplaces) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;  // as written, name
  };
  const Case cases[] = {
      {"secret: ${KOLVO_NODE_SECRET}", {{"${KOLVO_NODE_SECRET}", "KOLVO_NODE_SECRET"}}},
      {"a $HOME/b$1 c", {{"$HOME", "HOME"}, {"$1", "1"}}},
      {"price: 5$ and $$", {{"$$", "$"}}},
      {"open ${ never closed", {}},
      {"${A=B}x", {{"${A=B}", "A=B"}}},
      {"no dollars", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const EnvironmentReference& ref : FindEnvironmentReferences(c.text)) {
      EXPECT_EQ(std::string_view(c.text).substr(ref.offset, ref.text.size()), ref.text);
      got.emplace_back(ref.text, ref.name);
    }
    EXPECT_EQ(got, c.want) << "text: " << c.text;
  }
  ScopedEnv env({{"KOLVO_TEST_SET", "x"}, {"KOLVO_TEST_BLANK", ""}, {"KOLVO_TEST_GONE", nullptr}});
  EXPECT_EQ(LookupEnvironment("KOLVO_TEST_SET"), "x");
  EXPECT_EQ(LookupEnvironment("KOLVO_TEST_BLANK"), "");
  EXPECT_EQ(LookupEnvironment("KOLVO_TEST_GONE"), std::nullopt);
  EXPECT_EQ(LookupEnvironment("A=B"), std::nullopt);
}

struct Target {
  const char* value;
  const char* error;  // nullptr: accepted
};

TEST(ByteRateTest, UnitsAndMistakes) {
  const struct {
    const char* text;
    uint64_t want;
    const char* error;
  } kCases[] = {
      {"2000000", 2'000'000, nullptr},
      {"512K", 512'000, nullptr},
      {"512KiB", 512 * 1024, nullptr},
      {"1.5M", 1'500'000, nullptr},
      {" 1 MiB ", 1024 * 1024, nullptr},
      {"2G", 2'000'000'000, nullptr},
      {"1GiB", 1024ull * 1024 * 1024, nullptr},
      {"0", 0, nullptr},
      {"0.0K", 0, nullptr},
      {"1.9", 1, nullptr},
      {"0.5", 0, "invalid rate \"0.5\": less than one byte a second"},
      {"0.0001K", 0, "invalid rate \"0.0001K\": less than one byte a second"},
      {"", 0, "invalid rate \"\": expected a number of bytes a second"},
      {"-1M", 0, "invalid rate \"-1M\": expected a number of bytes a second"},
      {"1MB", 0, "invalid rate \"1MB\": unknown unit \"MB\" (K, M, G, KiB, MiB or GiB)"},
      {"1k", 0, "invalid rate \"1k\": unknown unit \"k\" (K, M, G, KiB, MiB or GiB)"},
      {"1.2.3M", 0, "invalid rate \"1.2.3M\": unknown unit \".3M\" (K, M, G, KiB, MiB or GiB)"},
      {"99999999999G", 0, "invalid rate \"99999999999G\": too large"},
  };
  for (const auto& c : kCases) {
    Result<uint64_t> got = ParseByteRate(c.text);
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      EXPECT_EQ(got.value_or(~0ull), c.want) << c.text;
    }
  }
}

TEST(RequestTargetTest, Rules) {
  const Target kCases[] = {
      {"https://panel.example.com", nullptr},
      {"https://panel.example.com/api/v1", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://[::1]:8080/x", nullptr},
      {"http://user:p%40ss@host/x", nullptr},
      {"http://host:", nullptr},
      {"http:", nullptr},
      {"/api", nullptr},
      {"//api/x", nullptr},
      {"*", nullptr},
      {"panel.example.com:8080", nullptr},  // host name taken for the scheme
      {"mailto:a b", nullptr},              // opaque: nothing more is checked
      {"http://h/%41?q=%zz", nullptr},      // the query is not checked
      {"http://h\xc3\xa9st/", nullptr},
      {"http://%c3%a9/", nullptr},
      {"http://[fe80::1%25en0]/", nullptr},
      {"http://a\"b<c>/", nullptr},
      {"panel.example.com", "parse \"panel.example.com\": invalid URI for request"},
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": invalid URI for request"},
      {"api/v1", "parse \"api/v1\": invalid URI for request"},
      {":8080", "parse \":8080\": missing protocol scheme"},
      {"http://h:x", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"http://h:80x/", "parse \"http://h:80x/\": invalid port \":80x\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1]]:80/", nullptr},  // the port follows the last "]"
      {"http://a b@c d/", "parse \"http://a b@c d/\": invalid character \" \" in host name"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://a{b}/", "parse \"http://a{b}/\": invalid character \"{\" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"/a%2", "parse \"/a%2\": invalid URL escape \"%2\""},
      {"/a%", "parse \"/a%\": invalid URL escape \"%\""},
      {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
      {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : kCases) {
    auto got = CheckRequestTarget(c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.value << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(RequestTargetTest, ReasonsInOwnWords) {
  auto control = CheckRequestTarget("http://h/\x01x");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().message(),
            "parse \"http://h/\\x01x\": invalid control character in URL");
  auto del = CheckRequestTarget("/a\x7f");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message(), "parse \"/a\\x7f\": invalid control character in URL");

  auto user = CheckRequestTarget("http://us er@host/");
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().message(),
            "parse \"http://us er@host/\": invalid user information in URL");
}

}  // namespace
}  // namespace kolvo::updater
