// Maintenance windows against the system's tz database: instants around midnight, the week's end
// and both daylight-saving changes of two zones, against "inside?" and "next opening".

#include "updater/config/update_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kolvo::updater {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// An instant in UTC.
system_clock::time_point At(year_month_day day, hours h, minutes m = 0min) {
  return sys_days(day) + h + m;
}

struct Case {
  const char* name;
  std::vector<std::string> windows;
  const char* zone;
  system_clock::time_point now;
  bool inside;
  system_clock::time_point next;  // the next opening; `now` when inside
};

TEST(UpdateWindowsTest, InsideAndNextOpening) {
  const Case kCases[] = {
      // Midnight: a window belongs to the day it starts on.
      {"before a window over midnight",
       {"Fri 22:00-02:00"},
       "UTC",
       At(2026y / 12 / 17, 23h),
       false,
       At(2026y / 12 / 18, 22h)},
      {"after midnight, still Friday's",
       {"Fri 22:00-02:00"},
       "UTC",
       At(2026y / 12 / 19, 1h, 59min),
       true,
       At(2026y / 12 / 19, 1h, 59min)},
      {"its end is outside",
       {"Fri 22:00-02:00"},
       "UTC",
       At(2026y / 12 / 19, 2h),
       false,
       At(2026y / 12 / 25, 22h)},
      {"Thursday night is not Friday's",
       {"Fri 22:00-02:00"},
       "UTC",
       At(2026y / 12 / 18, 1h),
       false,
       At(2026y / 12 / 18, 22h)},
      {"its start is inside",
       {"Fri 22:00-02:00"},
       "UTC",
       At(2026y / 12 / 18, 22h),
       true,
       At(2026y / 12 / 18, 22h)},
      // The week's end.
      {"Sunday over midnight into Monday",
       {"Sun 23:00-01:00"},
       "UTC",
       At(2026y / 12 / 21, 0h, 30min),
       true,
       At(2026y / 12 / 21, 0h, 30min)},
      {"a whole weekend, last minute",
       {"Sat,Sun 00:00-24:00"},
       "UTC",
       At(2026y / 12 / 20, 23h, 59min),
       true,
       At(2026y / 12 / 20, 23h, 59min)},
      {"a whole weekend, Monday",
       {"Sat,Sun 00:00-24:00"},
       "UTC",
       At(2026y / 12 / 21, 0h),
       false,
       At(2026y / 12 / 26, 0h)},
      {"a range over the week's end",
       {"Fri-Mon 12:00-13:00"},
       "UTC",
       At(2026y / 12 / 21, 14h),
       false,
       At(2026y / 12 / 25, 12h)},
      {"every day",
       {"* 03:00-04:00"},
       "UTC",
       At(2026y / 12 / 17, 5h),
       false,
       At(2026y / 12 / 18, 3h)},
      {"every day, inside",
       {"* 03:00-04:00"},
       "UTC",
       At(2026y / 12 / 17, 3h, 30min),
       true,
       At(2026y / 12 / 17, 3h, 30min)},
      {"working days, Friday evening",
       {"Mon-Fri 09:00-17:00"},
       "Europe/Berlin",
       At(2026y / 12 / 18, 16h),
       false,
       At(2026y / 12 / 21, 8h)},
      {"working days, Friday's last minute",
       {"Mon-Fri 09:00-17:00"},
       "Europe/Berlin",
       At(2026y / 12 / 18, 15h, 59min),
       true,
       At(2026y / 12 / 18, 15h, 59min)},
      {"the nearest of two windows",
       {"Wed 01:00-02:00", "Mon 01:00-02:00"},
       "UTC",
       At(2026y / 12 / 22, 12h),
       false,
       At(2026y / 12 / 23, 1h)},
      // Europe/Berlin: 02:00 CET becomes 03:00 CEST on 29 March (01:00 UTC).
      {"Berlin, start in the skipped hour",
       {"Sun 02:30-04:00"},
       "Europe/Berlin",
       At(2026y / 3 / 29, 0h, 30min),
       false,
       At(2026y / 3 / 29, 1h)},
      {"Berlin, the skipped hour's end opens it",
       {"Sun 02:30-04:00"},
       "Europe/Berlin",
       At(2026y / 3 / 29, 1h),
       true,
       At(2026y / 3 / 29, 1h)},
      {"Berlin, a summer close",
       {"Sun 02:30-04:00"},
       "Europe/Berlin",
       At(2026y / 3 / 29, 2h),
       false,
       At(2026y / 4 / 5, 0h, 30min)},
      // Europe/Berlin: 03:00 CEST becomes 02:00 CET on 25 October (01:00 UTC); 02:30 comes twice.
      {"Berlin, repeated hour: first occurrence",
       {"Sun 02:30-03:30"},
       "Europe/Berlin",
       At(2026y / 10 / 25, 0h),
       false,
       At(2026y / 10 / 25, 0h, 30min)},
      {"Berlin, repeated hour: second pass inside",
       {"Sun 02:30-03:30"},
       "Europe/Berlin",
       At(2026y / 10 / 25, 1h, 45min),
       true,
       At(2026y / 10 / 25, 1h, 45min)},
      {"Berlin, repeated hour: end on the winter clock",
       {"Sun 02:30-03:30"},
       "Europe/Berlin",
       At(2026y / 10 / 25, 2h, 30min),
       false,
       At(2026y / 11 / 1, 1h, 30min)},
      // America/New_York: 02:00 EST becomes 03:00 EDT on 8 March (07:00 UTC).
      {"New York, start in the skipped hour",
       {"Sun 02:15-04:00"},
       "America/New_York",
       At(2026y / 3 / 8, 6h, 30min),
       false,
       At(2026y / 3 / 8, 7h)},
      {"New York, a window inside the skipped hour is skipped",
       {"Sun 02:15-02:45"},
       "America/New_York",
       At(2026y / 3 / 8, 6h, 30min),
       false,
       At(2026y / 3 / 15, 6h, 15min)},
      // America/New_York: 02:00 EDT becomes 01:00 EST on 1 November (06:00 UTC).
      {"New York, repeated hour: first occurrence",
       {"Sun 01:30-03:00"},
       "America/New_York",
       At(2026y / 11 / 1, 5h),
       false,
       At(2026y / 11 / 1, 5h, 30min)},
      {"New York, repeated hour: second pass inside",
       {"Sun 01:30-03:00"},
       "America/New_York",
       At(2026y / 11 / 1, 6h, 45min),
       true,
       At(2026y / 11 / 1, 6h, 45min)},
      {"New York, the end on the winter clock",
       {"Sun 01:30-03:00"},
       "America/New_York",
       At(2026y / 11 / 1, 8h),
       false,
       At(2026y / 11 / 8, 6h, 30min)},
  };
  for (const Case& c : kCases) {
    Result<UpdateWindows> windows = UpdateWindows::Parse(c.windows, c.zone);
    ASSERT_TRUE(windows) << c.name << ": " << windows.error().message();
    EXPECT_TRUE(windows->configured()) << c.name;
    EXPECT_EQ(windows->Inside(c.now), c.inside) << c.name;
    const std::optional<system_clock::time_point> next = windows->NextOpening(c.now);
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_EQ(sys_seconds(floor<seconds>(*next)), sys_seconds(floor<seconds>(c.next))) << c.name;
  }
}

// A window that the clocks skip on its day has its opening a week later, also when that is more
// than seven days away; the search does not stop at a fixed horizon.
TEST(UpdateWindowsTest, NextOpeningLooksPastASkippedWindow) {
  struct Gap {
    const char* name;
    const char* window;
    const char* zone;
    system_clock::time_point now;
    system_clock::time_point next;
  };
  const Gap kGaps[] = {
      // Europe/Berlin skips 02:00-03:00 on Sunday 29 March 2026.
      {"Berlin, the Saturday before", "Sun 02:00-03:00", "Europe/Berlin", At(2026y / 3 / 28, 12h),
       At(2026y / 4 / 5, 0h)},
      {"Berlin, the Monday before", "Sun 02:00-03:00", "Europe/Berlin", At(2026y / 3 / 23, 12h),
       At(2026y / 4 / 5, 0h)},
      {"Berlin, within the gap's night", "Sun 02:10-02:50", "Europe/Berlin",
       At(2026y / 3 / 29, 0h, 30min), At(2026y / 4 / 5, 0h, 10min)},
      // America/New_York skips 02:00-03:00 on Sunday 8 March 2026.
      {"New York, the Saturday before", "Sun 02:15-02:45", "America/New_York",
       At(2026y / 3 / 7, 12h), At(2026y / 3 / 15, 6h, 15min)},
  };
  for (const Gap& g : kGaps) {
    Result<UpdateWindows> windows = UpdateWindows::Parse({g.window}, g.zone);
    ASSERT_TRUE(windows) << g.name << ": " << windows.error().message();
    EXPECT_FALSE(windows->Inside(g.now)) << g.name;
    const std::optional<system_clock::time_point> next = windows->NextOpening(g.now);
    ASSERT_TRUE(next.has_value()) << g.name;
    EXPECT_EQ(*next, g.next) << g.name;
  }
}

// The window a pause aims at, with its close, and the window a host let pass between two
// instants.
TEST(UpdateWindowsTest, NextWindowAndTheWindowLetPass) {
  Result<UpdateWindows> windows = UpdateWindows::Parse({"* 03:27-03:28", "Sat 03:00-05:00"}, "UTC");
  ASSERT_TRUE(windows) << windows.error().message();
  const auto friday = sys_days(2026y / 12 / 18);
  const auto saturday = friday + days(1);

  // Closed: the next to open. Open: the one open now; of two, the one open longest.
  std::optional<UpdateWindows::Opening> next = windows->NextWindow(friday + 1h);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->begin, friday + 3h + 27min);
  EXPECT_EQ(next->end, friday + 3h + 28min);
  next = windows->NextWindow(friday + 3h + 27min + 30s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->begin, friday + 3h + 27min);
  next = windows->NextWindow(saturday + 3h + 27min);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->begin, saturday + 3h);
  EXPECT_EQ(next->end, saturday + 5h);

  struct Passed {
    const char* name;
    system_clock::time_point after, now;
    std::optional<system_clock::time_point> opened;
  };
  const Passed kPassed[] = {
      {"woke after the close", friday + 3h + 25min, friday + 3h + 29min, friday + 3h + 27min},
      {"woke in the window", friday + 3h + 25min, friday + 3h + 27min + 30s, std::nullopt},
      {"woke at the close", friday + 3h + 25min, friday + 3h + 28min, friday + 3h + 27min},
      {"the window before, not after", friday + 3h + 27min, friday + 4h, std::nullopt},
      {"no window between", friday + 4h, friday + 20h, std::nullopt},
      {"asleep for two days: the first", friday + 4h, friday + days(2) + 6h, saturday + 3h},
  };
  for (const Passed& p : kPassed) {
    const std::optional<UpdateWindows::Opening> missed =
        windows->FirstClosedBetween(p.after, p.now);
    ASSERT_EQ(missed.has_value(), p.opened.has_value()) << p.name;
    if (missed) {
      EXPECT_EQ(missed->begin, *p.opened) << p.name;
    }
  }
}

TEST(UpdateWindowsTest, NoWindowIsAlwaysOpen) {
  const UpdateWindows none;
  EXPECT_FALSE(none.configured());
  EXPECT_TRUE(none.Inside(system_clock::now()));
  EXPECT_FALSE(none.NextOpening(system_clock::now()).has_value());
}

TEST(UpdateWindowsTest, LocalTimeIsShownOnTheZonesClock) {
  Result<UpdateWindows> windows = UpdateWindows::Parse({"Sun 02:30-04:00"}, "Europe/Berlin");
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_EQ(windows->ZoneName(), "Europe/Berlin");
  EXPECT_EQ(windows->FormatLocal(At(2026y / 3 / 29, 1h)), "2026-03-29 03:00 CEST");
  EXPECT_EQ(windows->FormatLocal(At(2026y / 12 / 18, 1h)), "2026-12-18 02:00 CET");
}

TEST(UpdateWindowsTest, WindowTexts) {
  struct Text {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Text kTexts[] = {
      {"Mon-Fri 22:00-02:00", ""},
      {"  sat,SUN\t00:00-24:00 ", ""},
      {"Mon,Wed-Fri 09:30-10:00", ""},
      {"Mon 10:00-10:00", "the window never opens: it ends where it starts"},
      {"Mon 00:00-00:00", "the window never opens: it ends where it starts"},
      {"* 00:00-24:00", ""},
      {"Mon", "not of the form DAYS HH:MM-HH:MM"},
      {"Mon 22:00", "not of the form DAYS HH:MM-HH:MM"},
      {"", "not of the form DAYS HH:MM-HH:MM"},
      {"Mon-Fry 22:00-23:00",
       "unknown day \"Fry\" (Mon, Tue, Wed, Thu, Fri, Sat, Sun, a range such as Mon-Fri, or *)"},
      {"Mon,,Tue 22:00-23:00",
       "unknown day \"\" (Mon, Tue, Wed, Thu, Fri, Sat, Sun, a range such as Mon-Fri, or *)"},
      {"Monday 22:00-23:00",
       "unknown day \"Monday\" (Mon, Tue, Wed, Thu, Fri, Sat, Sun, a range such as Mon-Fri, or *)"},
      {"Mon 2:00-03:00", "invalid time \"2:00\" (HH:MM)"},
      {"Mon 02:00-03:00 x", "invalid time \"03:00 x\" (HH:MM)"},
      {"Mon 25:00-03:00", "invalid time \"25:00\" (00:00 to 23:59, or 24:00 as an end)"},
      {"Mon 24:00-03:00", "invalid time \"24:00\" (00:00 to 23:59, or 24:00 as an end)"},
      {"Mon 02:00-24:01", "invalid time \"24:01\" (00:00 to 23:59, or 24:00 as an end)"},
      {"Mon 02:60-03:00", "invalid time \"02:60\" (00:00 to 23:59, or 24:00 as an end)"},
  };
  for (const Text& t : kTexts) {
    Result<UpdateWindow> window = ParseUpdateWindow(t.text);
    EXPECT_EQ(window ? "" : window.error().message(), t.error) << t.text;
  }
}

TEST(UpdateWindowsTest, ErrorsNameTheKeyAndEveryBadWindow) {
  Result<UpdateWindows> bad =
      UpdateWindows::Parse({"Mon 01:00-02:00", "Tue 03:00-03:00", "Wed 1-2"}, "Mars/Olympus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "runtime.update_window invalid: \"Tue 03:00-03:00\": the window never opens: it ends "
            "where it starts; runtime.update_window invalid: \"Wed 1-2\": invalid time \"1\" "
            "(HH:MM); runtime.update_window_tz invalid: unknown time zone \"Mars/Olympus\"");
  // The host's zone when none is named.
  Result<UpdateWindows> host = UpdateWindows::Parse({"* 00:00-24:00"}, "");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->ZoneName().empty());
  EXPECT_TRUE(host->Inside(system_clock::now()));
}

}  // namespace
}  // namespace kolvo::updater
