/*
 * Checks the JSON reader and writer using a Record whose MakeFields binds each JSON key to one of
 * its members, with a nested Inner bound through Object. Every read gets a fresh Record, so a
 * table row expects the defaults (empty strings, 0, false) for any field its text does not set.
 * The read tables pair each input text with either the resulting field values or the exact error
 * message. The writer checks cover AppendQuoted output and both ObjectWriter layouts. FirstValue
 * is checked for cutting one complete value off a longer text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kolvo::json {
namespace {

// A small record covering every kind of field, with a nested object.
struct Inner {
  std::string a;
  int64_t n = 0;
};

// The members start at empty, 0 and false, which is what every row expects for a key its text
// leaves out.
struct Record {
  std::string kind;
  int64_t count = 0;
  bool flag = false;
  Inner inner;

  // Builds a new binding on each call, holding pointers into this Record, so the Record must
  // outlive the read. The nested Fields point into inner, so one JSON "inner" object can fill both
  // inner.a and inner.n.
  Fields MakeFields() {
    return Fields()
        .String("kind", &kind)
        .Int64("count", &count)
        .Bool("flag", &flag)
        .Object("inner", Fields().String("a", &inner.a).Int64("n", &inner.n));
  }
};

// One row of the read table: the input text, plus the five values the Record must hold after
// reading it.
struct ReadCase {
  const char* name;
  std::string text;
  std::string kind;
  int64_t count;
  bool flag;
  std::string inner_a;
  int64_t inner_n;
};

TEST(JsonReadTest, FillsRecord) {
  const ReadCase cases[] = {
      {"plain", R"({"kind":"x","count":3,"flag":true,"inner":{"a":"y","n":-4}})", "x", 3, true, "y",
       -4},
      {"keys ignore case", R"({"KIND":"x","Count":3,"fLaG":true,"INNER":{"A":"y"}})", "x", 3, true,
       "y", 0},
      {"kelvin sign folds to k", R"({"\u212Aind":"x"})", "x", 0, false, "", 0},
      {"dotted capital I is not i", "{\"k\xC4\xB0nd\":\"x\"}", "", 0, false, "", 0},
      {"later key wins", R"({"kind":"a","KIND":"b","count":1,"count":2})", "b", 2, false, "", 0},
      {"repeated object is read twice", R"({"inner":{"a":"x"},"inner":{"n":2}})", "", 0, false, "x",
       2},
      {"unknown keys skipped whatever their value",
       R"({"zzz":[1,{"kind":"no"},[]],"other":{"count":9},"kind":"x","n":1.5e3})", "x", 0, false,
       "", 0},
      {"null leaves fields as they were", R"({"kind":null,"count":null,"flag":null,"inner":null})",
       "", 0, false, "", 0},
      {"null top value", "null", "", 0, false, "", 0},
      {"leading white space and trailing text", " \r\n\t{\"kind\":\"x\"} {garbage", "x", 0, false,
       "", 0},
      {"escapes decoded", R"({"kind":"\u00e9\n\"\\\/\ud83d\ude00"})",
       "\xC3\xA9\n\"\\/\xF0\x9F\x98\x80", 0, false, "", 0},
      {"invalid UTF-8 becomes U+FFFD", "{\"kind\":\"a\xFF\xC3(b\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD(b",
       0, false, "", 0},
      {"int64 bounds", R"({"count":9223372036854775807,"inner":{"n":-9223372036854775808}})", "",
       INT64_MAX, false, "", INT64_MIN},
      {"minus zero", R"({"count":-0})", "", 0, false, "", 0},
      {"lone surrogate escapes become U+FFFD", R"({"kind":"a\ud800b\udc00c\udbff\u0041"})",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD"
       "A",
       0, false, "", 0},
      {"numbers past double range in unknown keys skipped",
       R"({"zzz":1e400,"yyy":[-1.5e99999],"www":)" + std::string(400, '9') + R"(,"kind":"x"})", "x",
       0, false, "", 0},
  };
  // SCOPED_TRACE tags every failure with the row name, and the ASSERT stops the loop at the first
  // row whose read fails, printing the reader's message.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Record for each row keeps values from one row from leaking into the next.
    Record r;
    auto status = ReadObject(c.text, r.MakeFields());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(r.inner.a, c.inner_a);
    EXPECT_EQ(r.inner.n, c.inner_n);
  }
}

// The table always starts from defaults, so it cannot tell a skipped null from one that resets a
// field. Setting non-default values first makes that difference show.
TEST(JsonReadTest, NullKeepsEarlierValues) {
  Record r;
  r.kind = "before";
  r.count = 7;
  ASSERT_TRUE(ReadObject(R"({"kind":null,"count":null})", r.MakeFields()));
  EXPECT_EQ(r.kind, "before");
  EXPECT_EQ(r.count, 7);
}

// Syntax errors name the offending character and what the reader was looking for. Type errors name
// the JSON kind, the dotted field path (such as inner.n) and the target type.
TEST(JsonReadTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An int64 field takes only plain integers within its range. 1.0 and 1e2 are rejected even
  // though their values are whole, and 9223372036854775808 is one past INT64_MAX.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {R"({"kind":"x")", "unexpected end of JSON input"},
      {R"({"kind":"x)", "unexpected end of JSON input"},
      {R"({"count":12.)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {R"({"kind" "x"})", "invalid character '\"' after object key"},
      {R"({"kind":"x" "count":1})", "invalid character '\"' after object key:value pair"},
      {R"({kind:1})", "invalid character 'k' looking for beginning of object key string"},
      {R"({"kind":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"kind":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"kind\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      // Wrong types: the first one is reported.
      {"[1,2]", "json: cannot decode array into value of type object"},
      {R"("text")", "json: cannot decode string into value of type object"},
      // The first push onto the reader's own stack (clang's UBSan saw null + 1 here).
      {R"("")", "json: cannot decode string into value of type object"},
      {"42", "json: cannot decode number into value of type object"},
      {"true", "json: cannot decode bool into value of type object"},
      {R"({"count":"3","kind":5})", "json: cannot decode string into field count of type int64"},
      {R"({"count":1.5})", "json: cannot decode number 1.5 into field count of type int64"},
      {R"({"count":1.0})", "json: cannot decode number 1.0 into field count of type int64"},
      {R"({"count":1e2})", "json: cannot decode number 1e2 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot decode number 9223372036854775808 into field count of type int64"},
      {R"({"count":-9223372036854775809})",
       "json: cannot decode number -9223372036854775809 into field count of type int64"},
      {R"({"count":-1e400})", "json: cannot decode number -1e400 into field count of type int64"},
      {R"({"count":1.5e-99999})",
       "json: cannot decode number 1.5e-99999 into field count of type int64"},
      {R"({"flag":1})", "json: cannot decode number 1 into field flag of type bool"},
      {R"({"kind":true})", "json: cannot decode bool into field kind of type string"},
      {R"({"inner":"x"})", "json: cannot decode string into field inner of type object"},
      {R"({"inner":[]})", "json: cannot decode array into field inner of type object"},
      {R"({"inner":{"n":"1"}})", "json: cannot decode string into field inner.n of type int64"},
      // A syntax error anywhere wins over a type error met before it.
      {R"({"count":"3",)", "unexpected end of JSON input"},
      // Text that only begins like a number is not one, in a key nobody reads or one that is.
      {R"({"zzz":1e5e5,"kind":"x"})", "invalid character 'e' after object key:value pair"},
      {R"({"zzz":1e999e5})", "invalid character 'e' after object key:value pair"},
      {R"({"zzz":1.5.5})", "invalid character '.' after object key:value pair"},
      {R"({"zzz":--1.5,"kind":"x"})", "invalid character '-' in numeric literal"},
      {R"({"count":-x})", "invalid character 'x' in numeric literal"},
      {R"({"count":-)", "unexpected end of JSON input"},
      {R"({"count":1e5e5})", "invalid character 'e' after object key:value pair"},
      {R"([1E999E5])", "invalid character 'E' after array element"},
      {R"({"zzz":0.5-1})", "invalid character '-' after object key:value pair"},
      {R"({"zzz":true1.5})", "invalid character '1' after object key:value pair"},
  };
  // Every row must fail, and its message is compared in full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    auto status = ReadObject(c.text, r.MakeFields());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// A type error does not stop the read. Only the first type error (count) is returned, kind's error
// is dropped, and the later fields flag and inner.a are still filled.
TEST(JsonReadTest, TypeErrorDoesNotStopReading) {
  Record r;
  auto status =
      ReadObject(R"({"count":"3","kind":5,"flag":true,"inner":{"a":"x"}})", r.MakeFields());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "json: cannot decode string into field count of type int64");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.inner.a, "x");
}

// The text ends inside 200000 open arrays under a key nobody reads. The read must return the plain
// end-of-input error, so the depth itself neither crashes the reader nor produces another error.
TEST(JsonReadTest, DeepNestingIsAnErrorNotACrash) {
  Record r;
  std::string text = R"({"zzz":)" + std::string(200000, '[');
  auto status = ReadObject(text, r.MakeFields());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "unexpected end of JSON input");
}

// FirstValue skips leading white space and returns the text of exactly one complete value,
// ignoring what follows. A first value that is cut short is an error.
TEST(JsonFirstValueTest, CutsOneValue) {
  EXPECT_EQ(FirstValue(" \n{\"a\":[1]} tail").value(), "{\"a\":[1]}");
  EXPECT_EQ(FirstValue("12 34").value(), "12");
  EXPECT_EQ(FirstValue("-1e999e5").value(), "-1e999");  // what follows the first value is ignored
  EXPECT_EQ(FirstValue("null").value(), "null");
  EXPECT_EQ(FirstValue("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(FirstValue("{\"a\":").error().message(), "unexpected end of JSON input");
}

TEST(JsonWriteTest, QuotesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text/+", R"("plain text/+")"},
      {"a\"b\\c\nd\re\tf", R"("a\"b\\c\nd\re\tf")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"a\xFFz\xC3", R"("a\ufffdz\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  // out starts empty on each row, so the expected text is the whole output of AppendQuoted.
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The same chain of calls is checked in both layouts. Compact adds no spaces at all. Indented puts
// each member on its own line with two spaces of indent and a space after the colon. A writer
// finished with no members gives {}.
TEST(JsonWriteTest, ObjectLayouts) {
  // Takes the writer by value and returns what Finish produces, so each layout gets its own fresh
  // writer.
  auto fill = [](ObjectWriter w) {
    return w.String("s", "<x>").Int64("n", -12).Bool("t", true).Bool("f", false).Finish();
  };
  EXPECT_EQ(fill(ObjectWriter(ObjectWriter::Layout::kCompact)),
            R"({"s":"\u003cx\u003e","n":-12,"t":true,"f":false})");
  EXPECT_EQ(fill(ObjectWriter(ObjectWriter::Layout::kIndented)),
            "{\n  \"s\": \"\\u003cx\\u003e\",\n  \"n\": -12,\n  \"t\": true,\n  \"f\": false\n}");
  EXPECT_EQ(ObjectWriter(ObjectWriter::Layout::kCompact).Finish(), "{}");
}

}  // namespace
}  // namespace kolvo::json
