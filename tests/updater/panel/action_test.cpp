/*
 * Tests NormalizeAction, MergeAction and the JSON writer and reader for UpdateAction. Normalising
 * trims the string fields except changelog, lowercases action, sha256 and restart_strategy, and
 * fills an empty action with "none" and an empty restart strategy with "systemd". Merging lets the
 * overlay's fields win, falls back to the base where the overlay is unset, and normalises the
 * result. The writer emits a fixed key order that the reader accepts back.
 */
#include "updater/panel/action.h"

#include <gtest/gtest.h>

namespace kolvo::updater {
namespace {

TEST(NormalizeActionTest, EmptyRecordGetsDefaults) {
  UpdateAction want;
  want.action = "none";
  want.restart_strategy = "systemd";
  EXPECT_EQ(NormalizeAction(UpdateAction{}), want);
}

// Trimming removes tabs, newlines and Unicode spaces as well as ASCII spaces. Only action, sha256
// and restart_strategy change case; version, channel, arch, the URLs and signature keep theirs.
TEST(NormalizeActionTest, TrimsAndLowerCasesFieldByField) {
  UpdateAction in;
  in.action = " UPDATE ";
  in.version = " V2.0.0 ";
  in.channel = " Beta";
  in.arch = "\tAMD64\n";
  in.manifest_url = "\xC2\xA0https://Example.com/M.json\xE2\x80\x83";  // no-break and em spaces
  in.download_url = " https://Example.com/Bin ";
  in.sha256 = " ABCDEF0123 ";
  in.signature = " SiG ";
  in.restart_strategy = " SystemD ";
  in.health_timeout_seconds = -5;
  in.rollback_on_failure = false;
  in.changelog = "  Fixed Things  ";

  UpdateAction want;
  want.action = "update";
  want.version = "V2.0.0";
  want.channel = "Beta";
  want.arch = "AMD64";
  want.manifest_url = "https://Example.com/M.json";
  want.download_url = "https://Example.com/Bin";
  want.sha256 = "abcdef0123";
  want.signature = "SiG";
  want.restart_strategy = "systemd";
  want.health_timeout_seconds = -5;
  want.rollback_on_failure = false;  // the panel's false is kept
  want.changelog = "  Fixed Things  ";

  const UpdateAction got = NormalizeAction(in);
  EXPECT_EQ(got, want);
  EXPECT_EQ(NormalizeAction(got), got);  // idempotent
}

// Lowercasing works on UTF-8 characters as well as ASCII, so the two bytes of Ü become those of ü.
TEST(NormalizeActionTest, LowerCasesBeyondASCII) {
  UpdateAction in;
  in.action =
      "\xC3\x9C"
      "BER";  // ÜBER
  EXPECT_EQ(NormalizeAction(in).action,
            "\xC3\xBC"
            "ber");
}

// An overlay action of "none" defers to the base, but "None" does not, because the comparison is
// exact and normalisation lowercases it only afterwards. A blank URL counts as set and trims to
// empty. A non-zero overlay timeout, even -5, replaces the base's 45.
TEST(MergeActionTest, OverlayWinsAndGapsComeFromBase) {
  UpdateAction base;
  base.action = "update";
  base.version = "1.9.0";
  base.download_url = "https://panel/bin";
  base.sha256 = "aa";
  base.restart_strategy = "custom";
  base.health_timeout_seconds = 45;
  base.rollback_on_failure = true;
  base.changelog = "base notes";

  struct Case {
    const char* name;
    void (*overlay)(UpdateAction&);
    void (*want)(UpdateAction&);  // changes to the base that the merge should show
  };
  const Case cases[] = {
      {"empty overlay keeps the base", [](UpdateAction&) {}, [](UpdateAction&) {}},
      {"overlay none defers to base", [](UpdateAction& o) { o.action = "none"; },
       [](UpdateAction&) {}},
      {"overlay pinned wins", [](UpdateAction& o) { o.action = "pinned"; },
       [](UpdateAction& w) { w.action = "pinned"; }},
      {"comparison with none is exact", [](UpdateAction& o) { o.action = "None"; },
       [](UpdateAction& w) { w.action = "none"; }},
      {"overlay version wins", [](UpdateAction& o) { o.version = "2.0.0"; },
       [](UpdateAction& w) { w.version = "2.0.0"; }},
      {"blank overlay url counts as present", [](UpdateAction& o) { o.download_url = " "; },
       [](UpdateAction& w) { w.download_url = ""; }},
      {"negative timeout stays", [](UpdateAction& o) { o.health_timeout_seconds = -5; },
       [](UpdateAction& w) { w.health_timeout_seconds = -5; }},
      {"overlay changelog wins untrimmed", [](UpdateAction& o) { o.changelog = " new "; },
       [](UpdateAction& w) { w.changelog = " new "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The update cycle passes a normalised overlay; each case then sets its fields as they stand.
    UpdateAction overlay = NormalizeAction(UpdateAction{});
    c.overlay(overlay);
    UpdateAction want = base;
    // The overlay's "systemd" replaces the base's "custom", because a normalised overlay never
    // leaves the strategy empty.
    want.restart_strategy = "systemd";  // a normalised overlay always names one
    c.want(want);
    EXPECT_EQ(MergeAction(base, overlay), want);
  }
}

// A raw empty overlay falls back to the base's "Custom ", and normalisation turns it into
// "custom"; merging two empty records equals normalising one.
TEST(MergeActionTest, RawOverlayGaps) {
  UpdateAction base;
  base.restart_strategy = "Custom ";
  EXPECT_EQ(MergeAction(base, UpdateAction{}).restart_strategy, "custom");
  EXPECT_EQ(MergeAction(UpdateAction{}, UpdateAction{}), NormalizeAction(UpdateAction{}));
}

// The rollback flag of the result is the OR of both sides.
TEST(MergeActionTest, RollbackFlagTrueFromEitherSide) {
  UpdateAction yes;
  yes.rollback_on_failure = true;
  EXPECT_TRUE(MergeAction(yes, UpdateAction{}).rollback_on_failure);
  EXPECT_TRUE(MergeAction(UpdateAction{}, yes).rollback_on_failure);
  EXPECT_FALSE(MergeAction(UpdateAction{}, UpdateAction{}).rollback_on_failure);
}

// Strings are quoted, the timeout is written as a number and the rollback flag as a bool, each key
// on its own line indented two spaces.
TEST(ActionJSONTest, NormalisedEmptyRecordIndented) {
  EXPECT_EQ(ActionToIndentedJSON(NormalizeAction(UpdateAction{})),
            "{\n"
            "  \"action\": \"none\",\n"
            "  \"version\": \"\",\n"
            "  \"channel\": \"\",\n"
            "  \"arch\": \"\",\n"
            "  \"manifest_url\": \"\",\n"
            "  \"download_url\": \"\",\n"
            "  \"sha256\": \"\",\n"
            "  \"signature\": \"\",\n"
            "  \"restart_strategy\": \"systemd\",\n"
            "  \"health_timeout_seconds\": 0,\n"
            "  \"rollback_on_failure\": false,\n"
            "  \"changelog\": \"\"\n"
            "}");
}

TEST(ActionJSONTest, ValuesEscapedAndTyped) {
  UpdateAction a;
  a.changelog = "<b>fix</b> & \"more\"\n";
  a.health_timeout_seconds = -7;
  a.rollback_on_failure = true;
  const std::string out = ActionToIndentedJSON(a);
  EXPECT_NE(out.find("  \"health_timeout_seconds\": -7,\n"), std::string::npos);
  EXPECT_NE(out.find("  \"rollback_on_failure\": true,\n"), std::string::npos);
  EXPECT_NE(out.find("  \"changelog\": \"\\u003cb\\u003efix\\u003c/b\\u003e \\u0026 "
                     "\\\"more\\\"\\n\"\n}"),
            std::string::npos);
}

// ActionJSONFields binds the fields of back, so ReadObject fills them directly. The equality shows
// that escaped characters, including U+2028, read back unchanged.
TEST(ActionJSONTest, ReadsBackWhatItWrites) {
  UpdateAction a;
  a.action = "update";
  a.version = "1.2.3";
  a.sha256 = "ab";
  a.health_timeout_seconds = 30;
  a.rollback_on_failure = true;
  a.changelog = "<x> \xE2\x80\xA8";
  UpdateAction back;
  ASSERT_TRUE(json::ReadObject(ActionToIndentedJSON(a), ActionJSONFields(back)));
  EXPECT_EQ(back, a);
}

}  // namespace
}  // namespace kolvo::updater
