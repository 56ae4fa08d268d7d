// Maintenance windows. The zone and its daylight-saving rules come from the system's tz database
// through date/tz.h; a local time is turned into an instant by the zone: one in a skipped hour
// becomes the instant the clocks jump (the end of the gap), one in a repeated hour its first
// occurrence.

#include "updater/config/update_window.h"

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

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr minutes kDay{24 * 60};

std::optional<unsigned> DayIndex(std::string_view name) {
  for (unsigned i = 0; i < kDayNames.size(); ++i) {
    if (ascii::EqualFold(name, kDayNames[i])) return i;
  }
  return std::nullopt;
}

Result<std::bitset<7>> ParseDays(std::string_view text) {
  std::bitset<7> days;
  if (text == "*") return days.set();
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    const std::string_view first = item.substr(0, dash);
    const std::string_view last = dash == std::string_view::npos ? first : item.substr(dash + 1);
    const std::optional<unsigned> from = DayIndex(first);
    const std::optional<unsigned> to = DayIndex(last);
    if (!from || !to) {
      return Fail("unknown day " + QuoteText(from ? last : first) +
                  " (Mon, Tue, Wed, Thu, Fri, Sat, Sun, a range such as Mon-Fri, or *)");
    }
    // A range may run over the week's end: Fri-Mon.
    for (unsigned d = *from;; d = (d + 1) % 7) {
      days.set(d);
      if (d == *to) break;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return days;
}

// HH:MM; `end` allows 24:00, the end of the day.
Result<minutes> ParseClock(std::string_view text, bool end) {
  const bool form = text.size() == 5 && ascii::IsDigit(text[0]) && ascii::IsDigit(text[1]) &&
                    text[2] == ':' && ascii::IsDigit(text[3]) && ascii::IsDigit(text[4]);
  if (!form) return Fail("invalid time " + QuoteText(text) + " (HH:MM)");
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (minute > 59 || hour > 24 || (hour == 24 && (!end || minute != 0))) {
    return Fail("invalid time " + QuoteText(text) + " (00:00 to 23:59, or 24:00 as an end)");
  }
  return minutes(hour * 60 + minute);
}

using Opening = UpdateWindows::Opening;
using TimePoint = UpdateWindows::TimePoint;

// Every window recurs each week, and a zone skips a given hour of its wall clock on a few days
// a year at most, so a window always has a real opening within weeks; four years is a bound
// that only a damaged database could reach.
constexpr int kLookaheadDays = 4 * 366;

// The local day `offset` days from the one `at` falls on.
date::local_days LocalDay(const date::time_zone* zone, TimePoint at, int offset) {
  const auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(at));
  return std::chrono::floor<date::days>(local) + date::days(offset);
}

// The stretch of each window that opens on local day `day`; a window that the clocks skip that
// day has none.
void AppendOpenings(const std::vector<UpdateWindow>& windows, const date::time_zone* zone,
                    date::local_days day, std::vector<Opening>& out) {
  const unsigned weekday = date::weekday(day).c_encoding();
  for (const UpdateWindow& window : windows) {
    if (!window.days.test(weekday)) continue;
    const auto begin_local = day + window.start;
    const auto end_local = day + (window.end > window.start ? window.end : window.end + kDay);
    const auto begin = zone->to_sys(begin_local, date::choose::earliest);
    const auto end = zone->to_sys(end_local, date::choose::earliest);
    if (end > begin) out.push_back({begin, end});
  }
}

}  // namespace

Result<UpdateWindow> ParseUpdateWindow(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  const size_t space = trimmed.find_first_of(" \t");
  if (space == std::string_view::npos) return Fail("not of the form DAYS HH:MM-HH:MM");
  const std::string_view day_text = trimmed.substr(0, space);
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
  if (*end == *start) return Fail("the window never opens: it ends where it starts");
  window.start = *start;
  window.end = *end;
  return window;
}

Result<UpdateWindows> UpdateWindows::Parse(const std::vector<std::string>& windows,
                                           const std::string& zone, const HostZoneSources& host) {
  std::vector<std::string> problems;
  UpdateWindows parsed;
  for (const std::string& text : windows) {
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
    Result<std::string> host_zone = FindHostZone(host);
    if (host_zone) {
      try {
        parsed.zone_ = date::locate_zone(*host_zone);
      } catch (const std::exception& e) {
        host_zone = Fail(std::string(e.what()));
      }
    }
    if (!host_zone) {
      problems.push_back("runtime.update_window_tz is not set, and " + host_zone.error().message() +
                         ": set it to the windows' zone (such as Europe/Berlin)");
    }
  }
  if (problems.empty()) return parsed;
  std::string text = problems.front();
  for (size_t i = 1; i < problems.size(); ++i)
    text += "; " + problems[i];
  return Fail(std::move(text));
}

bool UpdateWindows::Inside(TimePoint now) const {
  if (!configured()) return true;
  if (zone_ == nullptr) return false;
  // A window open now opened today or, past midnight, yesterday.
  std::vector<Opening> openings;
  for (int offset = -1; offset <= 0; ++offset)
    AppendOpenings(windows_, zone_, LocalDay(zone_, now, offset), openings);
  return std::any_of(openings.begin(), openings.end(),
                     [&](const Opening& o) { return o.begin <= now && now < o.end; });
}

std::optional<UpdateWindows::Opening> UpdateWindows::NextWindow(TimePoint now) const {
  if (!configured() || zone_ == nullptr) return std::nullopt;
  std::optional<Opening> open, next;
  std::vector<Opening> openings;
  for (int offset = -1; offset <= kLookaheadDays; ++offset) {
    openings.clear();
    AppendOpenings(windows_, zone_, LocalDay(zone_, now, offset), openings);
    for (const Opening& o : openings) {
      if (o.begin <= now && now < o.end) {
        if (!open || o.end > open->end) open = o;
      } else if (o.begin > now) {
        if (!next || o.begin < next->begin || (o.begin == next->begin && o.end > next->end))
          next = o;
      }
    }
    // Windows of later days open later: the first day with an answer has it.
    if (offset >= 0 && (open || next)) return open ? open : next;
  }
  return std::nullopt;
}

std::optional<UpdateWindows::TimePoint> UpdateWindows::NextOpening(TimePoint now) const {
  const std::optional<Opening> window = NextWindow(now);
  if (!window) return std::nullopt;
  return std::max(window->begin, now);
}

std::optional<UpdateWindows::Opening> UpdateWindows::FirstClosedBetween(TimePoint after,
                                                                        TimePoint now) const {
  if (!configured() || zone_ == nullptr || now <= after) return std::nullopt;
  std::vector<Opening> openings;
  for (int offset = 0; offset <= kLookaheadDays; ++offset) {
    openings.clear();
    AppendOpenings(windows_, zone_, LocalDay(zone_, after, offset), openings);
    std::optional<Opening> first;
    bool past_now = !openings.empty();
    for (const Opening& o : openings) {
      if (o.begin > after && o.end <= now && (!first || o.begin < first->begin)) first = o;
      past_now = past_now && o.begin > now;
    }
    if (first) return first;
    if (past_now) break;
  }
  return std::nullopt;
}

std::string UpdateWindows::FormatLocal(TimePoint time) const {
  if (zone_ == nullptr) return "";
  return date::format("%Y-%m-%d %H:%M %Z",
                      date::make_zoned(zone_, std::chrono::floor<std::chrono::seconds>(time)));
}

std::string UpdateWindows::ZoneName() const {
  return zone_ == nullptr ? "" : std::string(zone_->name());
}

}  // namespace kolvo::updater
