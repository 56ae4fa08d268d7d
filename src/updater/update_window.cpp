// Maintenance windows. The zone and its daylight-saving rules come from the system's tz database
// through date/tz.h; a local time is turned into an instant by the zone: one in a skipped hour
// becomes the instant the clocks jump (the end of the gap), one in a repeated hour its first
// occurrence.

#include "updater/update_window.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/text.h"

namespace kolvo::updater {

namespace {

using std::chrono::minutes;

// The order follows weekday c_encoding, Sunday = 0, so each index is also the bit in the days
// bitset.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Added to the end of a window that runs past midnight.
constexpr minutes kDay{24 * 60};

std::optional<unsigned> DayIndex(std::string_view name) {
  for (unsigned i = 0; i < kDayNames.size(); ++i) {
    // Case-insensitive: "mon" and "MON" match, but "Monday" does not.
    if (ascii::EqualFold(name, kDayNames[i])) return i;
  }
  return std::nullopt;
}

Result<std::bitset<7>> ParseDays(std::string_view text) {
  std::bitset<7> days;
  // "*" is accepted only on its own; "Mon,*" fails as an unknown day.
  if (text == "*") return days.set();
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    const std::string_view first = item.substr(0, dash);
    // Without a dash the item is a one-day range, from that day to itself.
    const std::string_view last = dash == std::string_view::npos ? first : item.substr(dash + 1);
    const std::optional<unsigned> from = DayIndex(first);
    const std::optional<unsigned> to = DayIndex(last);
    if (!from || !to) {
      // The message names whichever end was unreadable, the first one when both were.
      return Fail("unknown day " + QuoteText(from ? last : first) +
                  " (Mon, Tue, Wed, Thu, Fri, Sat, Sun, a range such as Mon-Fri, or *)");
    }
    // A range may run over the week's end: Fri-Mon.
    for (unsigned d = *from;; d = (d + 1) % 7) {
      // The loop wraps modulo 7: Fri-Mon sets bits 5, 6, 0, 1, and Mon-Mon sets only Monday.
      days.set(d);
      if (d == *to) break;
    }
    if (comma == std::string_view::npos) break;
    // An empty item, as after a trailing comma, fails as the unknown day "".
    text.remove_prefix(comma + 1);
  }
  return days;
}

// HH:MM; `end` allows 24:00, the end of the day.
Result<minutes> ParseClock(std::string_view text, bool end) {
  // Exactly five characters, so "9:00" is refused.
  const bool form = text.size() == 5 && ascii::IsDigit(text[0]) && ascii::IsDigit(text[1]) &&
                    text[2] == ':' && ascii::IsDigit(text[3]) && ascii::IsDigit(text[4]);
  if (!form) return Fail("invalid time " + QuoteText(text) + " (HH:MM)");
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  // 24:00 is valid only as an end; "24:30" and a start of "24:00" are refused.
  if (minute > 59 || hour > 24 || (hour == 24 && (!end || minute != 0))) {
    return Fail("invalid time " + QuoteText(text) + " (00:00 to 23:59, or 24:00 as an end)");
  }
  return minutes(hour * 60 + minute);
}

// The host's own zone, as the system names it; UTC when it names none.
const date::time_zone* HostZone() {
  try {
    // current_zone throws when the host's zone cannot be found; an exception from the fallback
    // reaches the caller in Parse.
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

}  // namespace

Result<UpdateWindow> ParseUpdateWindow(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  // The first space or tab separates the days from the span, as in "Mon-Fri 02:00-04:00".
  const size_t space = trimmed.find_first_of(" \t");
  if (space == std::string_view::npos) return Fail("not of the form DAYS HH:MM-HH:MM");
  const std::string_view day_text = trimmed.substr(0, space);
  // Only the span's outer spaces are trimmed, so "02:00 - 04:00" fails: "02:00 " is six characters
  // long.
  const std::string_view span = TrimSpace(trimmed.substr(space));
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return Fail("not of the form DAYS HH:MM-HH:MM");

  UpdateWindow window;
  window.text = std::string(text);
  Result<std::bitset<7>> days = ParseDays(day_text);
  if (!days) return Fail(std::move(days.error()));
  window.days = *days;
  Result<minutes> start = ParseClock(span.substr(0, dash), false);
  if (!start) return Fail(std::move(start.error()));
  Result<minutes> end = ParseClock(span.substr(dash + 1), true);
  if (!end) return Fail(std::move(end.error()));
  // An end before the start is valid and means a window over midnight; only equal times are
  // refused.
  if (*end == *start) return Fail("the window never opens: it ends where it starts");
  window.start = *start;
  window.end = *end;
  return window;
}

Result<UpdateWindows> UpdateWindows::Parse(const std::vector<std::string>& windows,
                                           const std::string& zone) {
  std::vector<std::string> problems;
  UpdateWindows parsed;
  for (const std::string& text : windows) {
    // Every entry is parsed, so all bad entries are reported together, joined with "; ".
    Result<UpdateWindow> window = ParseUpdateWindow(text);
    if (!window) {
      problems.push_back("runtime.update_window invalid: " + QuoteText(text) + ": " +
                         window.error().message());
    } else {
      parsed.windows_.push_back(std::move(*window));
    }
  }
  // Without windows and without a zone nothing reads the zone database: a host without one loses
  // nothing.
  const std::string_view name = TrimSpace(zone);
  if (!name.empty()) {
    try {
      parsed.zone_ = date::locate_zone(name);
    } catch (const std::exception&) {
      problems.push_back("runtime.update_window_tz invalid: unknown time zone " + QuoteText(name));
    }
  } else if (!windows.empty()) {
    try {
      parsed.zone_ = HostZone();
    } catch (const std::exception& e) {
      problems.push_back(std::string("runtime.update_window_tz: the host's time zone: ") +
                         e.what());
    }
  }
  // Any single problem fails the whole parse, even when some windows were valid.
  if (problems.empty()) return parsed;
  std::string text = problems.front();
  for (size_t i = 1; i < problems.size(); ++i)
    text += "; " + problems[i];
  return Fail(std::move(text));
}

std::vector<UpdateWindows::Span> UpdateWindows::SpansAround(TimePoint now) const {
  std::vector<Span> spans;
  if (windows_.empty() || zone_ == nullptr) return spans;
  // The local date is taken in the window zone, not the host's.
  const auto local = zone_->to_local(std::chrono::floor<std::chrono::seconds>(now));
  const auto today = std::chrono::floor<date::days>(local);
  // A window that started yesterday may still be open; the next opening is at most a week away.
  for (int offset = -1; offset <= 7; ++offset) {
    const date::local_days day = today + date::days(offset);
    const unsigned weekday = date::weekday(day).c_encoding();
    for (const UpdateWindow& window : windows_) {
      if (!window.days.test(weekday)) continue;
      const auto begin_local = day + window.start;
      // For example, Fri 22:00-02:00 runs from Friday 22:00 to Saturday 02:00, local time.
      const auto end_local = day + (window.end > window.start ? window.end : window.end + kDay);
      const auto begin = zone_->to_sys(begin_local, date::choose::earliest);
      const auto end = zone_->to_sys(end_local, date::choose::earliest);
      // A window inside a skipped hour has nothing left that day.
      if (end > begin) spans.push_back({begin, end});
    }
  }
  return spans;
}

bool UpdateWindows::Inside(TimePoint now) const {
  if (!configured()) return true;
  const std::vector<Span> spans = SpansAround(now);
  // Spans are half-open: the end instant itself is already outside.
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return s.begin <= now && now < s.end; });
}

std::optional<UpdateWindows::TimePoint> UpdateWindows::NextOpening(TimePoint now) const {
  if (!configured()) return std::nullopt;
  std::optional<TimePoint> next;
  for (const Span& s : SpansAround(now)) {
    // Being inside any span means the window is open now.
    if (s.begin <= now && now < s.end) return now;
    // The spans are in no particular order, so the earliest later opening is kept.
    if (s.begin > now && (!next || s.begin < *next)) next = s.begin;
  }
  return next;
}

std::string UpdateWindows::FormatLocal(TimePoint time) const {
  // Empty when no zone was set, which is the case when Parse got neither windows nor a zone.
  if (zone_ == nullptr) return "";
  return date::format("%Y-%m-%d %H:%M %Z",
                      date::make_zoned(zone_, std::chrono::floor<std::chrono::seconds>(time)));
}

std::string UpdateWindows::ZoneName() const {
  return zone_ == nullptr ? "" : std::string(zone_->name());
}

}  // namespace kolvo::updater
