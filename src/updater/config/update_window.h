#pragma once
// Maintenance windows: the local wall-clock times in which an update may be installed, as
// "DAYS HH:MM-HH:MM" (days `*`, `Mon-Fri`, `Sat,Sun`, or any mix of names and ranges), read in
// one time zone of the system's database. A window whose end is not after its start runs past
// midnight and belongs to the day it starts on.

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/config/host_zone.h"

namespace date {
class time_zone;
}

namespace kolvo::updater {

struct UpdateWindow {
  std::bitset<7> days;  // by weekday, Sunday = 0, as std::chrono::weekday counts them
  std::chrono::minutes start{0};
  std::chrono::minutes end{0};  // up to 24:00; not after start: the next day's
  std::string text;             // as written, for messages
};

// One window's text. Errors say what is wrong with it, without the key: "hour 25 out of range".
Result<UpdateWindow> ParseUpdateWindow(std::string_view text);

class UpdateWindows {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // No windows: always open.
  UpdateWindows() = default;

  // One window's stretch of time: from its opening to its close.
  struct Opening {
    TimePoint begin;
    TimePoint end;
  };

  // The windows of runtime.update_window in the zone runtime.update_window_tz (empty: the host's
  // own zone, looked for in `host`). Errors name the key and the window or zone they are about;
  // a host whose zone cannot be told is one unless a zone is named.
  static Result<UpdateWindows> Parse(const std::vector<std::string>& windows,
                                     const std::string& zone,
                                     const HostZoneSources& host = HostZoneSources::FromSystem());

  // Whether any window is set; without one every instant is inside.
  bool configured() const { return !windows_.empty(); }
  bool Inside(TimePoint now) const;
  // The first instant at or after `now` that lies inside a window: `now` itself when it is
  // inside one. nullopt without windows.
  std::optional<TimePoint> NextOpening(TimePoint now) const;
  // The window open at `now` (of several, the one that stays open longest), or else the next to
  // open (of several, the longest). nullopt without windows.
  std::optional<Opening> NextWindow(TimePoint now) const;
  // The first window that opened after `after` and had closed by `now`: one that a host busy or
  // asleep from `after` to `now` let pass.
  std::optional<Opening> FirstClosedBetween(TimePoint after, TimePoint now) const;
  // `time` on this zone's wall clock, "2026-03-29 03:00 CEST".
  std::string FormatLocal(TimePoint time) const;
  // The zone's name, "Europe/Berlin".
  std::string ZoneName() const;

 private:
  std::vector<UpdateWindow> windows_;
  const date::time_zone* zone_ = nullptr;
};

}  // namespace kolvo::updater
