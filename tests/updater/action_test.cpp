#include "updater/action.h"

#include <gtest/gtest.h>

namespace kolvo::updater {
namespace {

TEST(NormalizeActionTest, EmptyRecordGetsDefaults) {
  UpdateAction want;
  want.Action = "none";
  want.RestartStrategy = "systemd";
  EXPECT_EQ(normalizeAction(UpdateAction{}), want);
}

TEST(NormalizeActionTest, TrimsAndLowerCasesFieldByField) {
  UpdateAction in;
  in.Action = " UPDATE ";
  in.Version = " V2.0.0 ";
  in.Channel = " Beta";
  in.Arch = "\tAMD64\n";
  in.ManifestURL = "\xC2\xA0https://Example.com/M.json\xE2\x80\x83";  // no-break and em spaces
  in.DownloadURL = " https://Example.com/Bin ";
  in.SHA256 = " ABCDEF0123 ";
  in.Signature = " SiG ";
  in.RestartStrategy = " SystemD ";
  in.HealthTimeoutSeconds = -5;
  in.RollbackOnFailure = false;
  in.Changelog = "  Fixed Things  ";

  UpdateAction want;
  want.Action = "update";
  want.Version = "V2.0.0";
  want.Channel = "Beta";
  want.Arch = "AMD64";
  want.ManifestURL = "https://Example.com/M.json";
  want.DownloadURL = "https://Example.com/Bin";
  want.SHA256 = "abcdef0123";
  want.Signature = "SiG";
  want.RestartStrategy = "systemd";
  want.HealthTimeoutSeconds = -5;
  want.RollbackOnFailure = false;  // the panel's false is kept
  want.Changelog = "  Fixed Things  ";

  const UpdateAction got = normalizeAction(in);
  EXPECT_EQ(got, want);
  EXPECT_EQ(normalizeAction(got), got);  // idempotent
}

TEST(NormalizeActionTest, LowerCasesBeyondASCII) {
  UpdateAction in;
  in.Action =
      "\xC3\x9C"
      "BER";  // ÜBER
  EXPECT_EQ(normalizeAction(in).Action,
            "\xC3\xBC"
            "ber");
}

TEST(MergeActionTest, OverlayWinsAndGapsComeFromBase) {
  UpdateAction base;
  base.Action = "update";
  base.Version = "1.9.0";
  base.DownloadURL = "https://panel/bin";
  base.SHA256 = "aa";
  base.RestartStrategy = "custom";
  base.HealthTimeoutSeconds = 45;
  base.RollbackOnFailure = true;
  base.Changelog = "base notes";

  struct Case {
    const char* name;
    void (*overlay)(UpdateAction&);
    void (*want)(UpdateAction&);  // changes to the base that the merge should show
  };
  const Case cases[] = {
      {"empty overlay keeps the base", [](UpdateAction&) {}, [](UpdateAction&) {}},
      {"overlay none defers to base", [](UpdateAction& o) { o.Action = "none"; },
       [](UpdateAction&) {}},
      {"overlay pinned wins", [](UpdateAction& o) { o.Action = "pinned"; },
       [](UpdateAction& w) { w.Action = "pinned"; }},
      {"comparison with none is exact", [](UpdateAction& o) { o.Action = "None"; },
       [](UpdateAction& w) { w.Action = "none"; }},
      {"overlay version wins", [](UpdateAction& o) { o.Version = "2.0.0"; },
       [](UpdateAction& w) { w.Version = "2.0.0"; }},
      {"blank overlay url counts as present", [](UpdateAction& o) { o.DownloadURL = " "; },
       [](UpdateAction& w) { w.DownloadURL = ""; }},
      {"negative timeout stays", [](UpdateAction& o) { o.HealthTimeoutSeconds = -5; },
       [](UpdateAction& w) { w.HealthTimeoutSeconds = -5; }},
      {"overlay changelog wins untrimmed", [](UpdateAction& o) { o.Changelog = " new "; },
       [](UpdateAction& w) { w.Changelog = " new "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The update cycle passes a normalised overlay; each case then sets its fields as they stand.
    UpdateAction overlay = normalizeAction(UpdateAction{});
    c.overlay(overlay);
    UpdateAction want = base;
    want.RestartStrategy = "systemd";  // a normalised overlay always names one
    c.want(want);
    EXPECT_EQ(mergeAction(base, overlay), want);
  }
}

TEST(MergeActionTest, RawOverlayGaps) {
  UpdateAction base;
  base.RestartStrategy = "Custom ";
  EXPECT_EQ(mergeAction(base, UpdateAction{}).RestartStrategy, "custom");
  EXPECT_EQ(mergeAction(UpdateAction{}, UpdateAction{}), normalizeAction(UpdateAction{}));
}

TEST(MergeActionTest, RollbackFlagTrueFromEitherSide) {
  UpdateAction yes;
  yes.RollbackOnFailure = true;
  EXPECT_TRUE(mergeAction(yes, UpdateAction{}).RollbackOnFailure);
  EXPECT_TRUE(mergeAction(UpdateAction{}, yes).RollbackOnFailure);
  EXPECT_FALSE(mergeAction(UpdateAction{}, UpdateAction{}).RollbackOnFailure);
}

TEST(ActionJSONTest, NormalisedEmptyRecordIndented) {
  EXPECT_EQ(ActionToIndentedJSON(normalizeAction(UpdateAction{})),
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
  a.Changelog = "<b>fix</b> & \"more\"\n";
  a.HealthTimeoutSeconds = -7;
  a.RollbackOnFailure = true;
  const std::string out = ActionToIndentedJSON(a);
  EXPECT_NE(out.find("  \"health_timeout_seconds\": -7,\n"), std::string::npos);
  EXPECT_NE(out.find("  \"rollback_on_failure\": true,\n"), std::string::npos);
  EXPECT_NE(out.find("  \"changelog\": \"\\u003cb\\u003efix\\u003c/b\\u003e \\u0026 "
                     "\\\"more\\\"\\n\"\n}"),
            std::string::npos);
}

TEST(ActionJSONTest, ReadsBackWhatItWrites) {
  UpdateAction a;
  a.Action = "update";
  a.Version = "1.2.3";
  a.SHA256 = "ab";
  a.HealthTimeoutSeconds = 30;
  a.RollbackOnFailure = true;
  a.Changelog = "<x> \xE2\x80\xA8";
  UpdateAction back;
  ASSERT_TRUE(json::ReadObject(ActionToIndentedJSON(a), ActionJSONFields(back)));
  EXPECT_EQ(back, a);
}

}  // namespace
}  // namespace kolvo::updater
