// The service loop driven in process with a fake cycle: what it waits, what it tells the service
// manager, and how a stop ends it. No test here waits on the clock for its verdict.

#include "updater/cycle/service_loop.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kolvo::updater {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

class ServiceLoopTest : public ::testing::Test {
 protected:
  // Runs the loop until `stop_after` status lines that start with "waiting" were told, each
  // cycle failing when `fail` says so; the lines told, in order.
  std::vector<std::string> RunUntilWaits(int stop_after, bool fail = false,
                                         nanoseconds first_offset = nanoseconds::zero()) {
    auto [shutdown, cancel] = Context::WithCancel(Context::Background());
    std::vector<std::string> told;
    int waits = 0;
    ServiceLoop* loop_ptr = nullptr;
    ServiceLoop loop(
        log_.logger(), config_,
        [&](const Context&) -> Status {
          ++cycles_;
          loop_ptr->Stage("checking");
          loop_ptr->Stage(fail ? "failed" : "no_update");
          if (fail) return Fail("panel unreachable");
          return {};
        },
        [&, cancel = cancel](const std::string& line) {
          told.push_back(line);
          // The stop lands while the loop is about to pause: the pause must end at once.
          if (line.starts_with("waiting") && ++waits == stop_after) cancel();
        });
    loop_ptr = &loop;
    if (clock_) loop.SetClock([this] { return *clock_; });
    loop.SetDrawOffset([&](nanoseconds jitter) {
      drawn_for_ = jitter;
      return first_offset;
    });
    loop.Run(shutdown);
    return told;
  }

  kolvo::testing::LogCapture log_;
  Config config_;
  int cycles_ = 0;
  nanoseconds drawn_for_{-1};
  std::optional<std::chrono::system_clock::time_point> clock_;  // the system's when unset
};

TEST_F(ServiceLoopTest, PausesThePollIntervalOrAMinute) {
  struct Case {
    const char* interval;
    const char* waiting;
  };
  constexpr Case kCases[] = {{"", "waiting 1m"},     {"0s", "waiting 1m"},   {"-5m", "waiting 1m"},
                             {" 90s", "waiting 1m"}, {"1ms", "waiting 1ms"}, {"1h", "waiting 1h"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.interval);
    config_.runtime.poll_interval = c.interval;
    const std::vector<std::string> told = RunUntilWaits(1);
    EXPECT_EQ(told, (std::vector<std::string>{"checking", "no_update",
                                              std::string(c.waiting) + "; last cycle: no_update"}));
  }
}

// The jitter delays the first cycle only; every later pause is the interval. A stop during the
// jitter's wait ends the loop before any cycle.
TEST_F(ServiceLoopTest, JitterDelaysOnlyTheFirstCycle) {
  config_.runtime.poll_interval = "1ms";
  config_.runtime.poll_jitter = "2s";
  const std::vector<std::string> told = RunUntilWaits(3, false, 1ms);
  EXPECT_EQ(drawn_for_, 2s);
  EXPECT_EQ(cycles_, 2);
  EXPECT_EQ(told, (std::vector<std::string>{"waiting 1ms before the first cycle (poll_jitter 2s)",
                                            "checking", "no_update",
                                            "waiting 1ms; last cycle: no_update", "checking",
                                            "no_update", "waiting 1ms; last cycle: no_update"}));
  EXPECT_NE(log_.Take().find(" level=INFO msg=\"waiting before the first cycle\" wait=1ms "
                             "poll_jitter=2s\n"),
            std::string::npos);

  cycles_ = 0;
  config_.runtime.poll_jitter = "1h";
  EXPECT_EQ(RunUntilWaits(1, false, 30min),
            (std::vector<std::string>{"waiting 30m before the first cycle (poll_jitter 1h)"}));
  EXPECT_EQ(cycles_, 0);

  config_.runtime.poll_jitter = "";
  (void)RunUntilWaits(1);
  EXPECT_EQ(drawn_for_, nanoseconds::zero());
}

// A failed cycle is logged as a warning and the loop goes on; a stop during the pause ends it at
// once, with no further cycle.
TEST_F(ServiceLoopTest, FailedCyclesAreLoggedAndAStopEndsThePause) {
  config_.runtime.poll_interval = "1h";
  const std::vector<std::string> told = RunUntilWaits(1, true);
  EXPECT_EQ(cycles_, 1);
  EXPECT_EQ(told.back(), "waiting 1h; last cycle: failed");
  EXPECT_NE(log_.Take().find(" level=WARN msg=\"update check failed\" error=\"panel "
                             "unreachable\"\n"),
            std::string::npos);
}

// A cycle that the stop cut short is the last: the loop does not pause or start another.
TEST_F(ServiceLoopTest, AStopDuringACycleEndsTheLoop) {
  auto [shutdown, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::string> told;
  ServiceLoop loop(
      log_.logger(), config_,
      [&, cancel = cancel](const Context& ctx) -> Status {
        ++cycles_;
        cancel();
        return std::unexpected(*ctx.Err());
      },
      [&](const std::string& line) { told.push_back(line); });
  loop.SetDrawOffset([](nanoseconds) { return nanoseconds::zero(); });
  loop.Run(shutdown);
  EXPECT_EQ(cycles_, 1);
  EXPECT_TRUE(told.empty());
  EXPECT_NE(log_.Take().find("msg=\"update check failed\" error=\"context canceled\""),
            std::string::npos);
}

// Outside every update window the pause ends at the next opening, plus the process's offset drawn
// from the jitter, when that comes before the poll interval; inside one it is the interval.
TEST_F(ServiceLoopTest, PauseEndsInsideTheNextUpdateWindow) {
  using std::chrono::sys_days;
  config_.runtime.update_window = {"Fri 22:00-02:00"};
  config_.runtime.update_window_tz = "UTC";
  config_.runtime.poll_jitter = "10m";
  const auto friday = sys_days(std::chrono::year(2026) / 12 / 18);
  struct Case {
    const char* name;
    const char* interval;
    std::chrono::system_clock::time_point now;
    nanoseconds pause;
  };
  const Case kCases[] = {
      {"opens before the interval ends", "1h", friday + 21h + 30min, 30min + 7s},
      {"opens after the interval", "1h", friday + 20h, 1h},
      {"opens just after the interval, jitter included", "1h", friday + 20h + 59min + 55s, 1h},
      {"inside the window", "1h", friday + 23h, 1h},
      {"opens within the poll's first second", "30s", friday + 21h + 59min + 59s, 8s},
  };
  for (const Case& c : kCases) {
    config_.runtime.poll_interval = c.interval;
    ServiceLoop loop(
        log_.logger(), config_, [](const Context&) -> Status { return {}; },
        [](const std::string&) {});
    int draws = 0;
    loop.SetDrawOffset([&](nanoseconds jitter) {
      ++draws;
      EXPECT_EQ(jitter, 10min);
      return nanoseconds(7s);
    });
    EXPECT_EQ(loop.PauseAfterCycle(c.now), c.pause) << c.name;
    // Drawn once per process: the next opening gets the same offset.
    EXPECT_EQ(loop.PauseAfterCycle(c.now), c.pause) << c.name;
    EXPECT_LE(draws, 1) << c.name;
  }
}

// A jitter longer than the window still wakes every host inside it: the offset is kept in the
// first half of the window, whatever was drawn and wherever in the interval the last cycle ended.
// Drawn unbounded, a part of the fleet would wake after the close every day and never install.
TEST_F(ServiceLoopTest, EveryHostWakesInsideAWindowShorterThanTheJitter) {
  using std::chrono::sys_days;
  config_.runtime.update_window = {"* 03:27-03:28"};
  config_.runtime.update_window_tz = "UTC";
  config_.runtime.poll_interval = "3m";
  config_.runtime.poll_jitter = "3m";
  const auto day = sys_days(std::chrono::year(2026) / 12 / 18);
  const auto opens = day + 3h + 27min, closes = day + 3h + 28min;
  for (const nanoseconds offset :
       std::vector<nanoseconds>{0s, 29s, 30s, 59s, 61s, 90s, 150s, 179s + 999ms}) {
    for (nanoseconds phase = 0s; phase < 3min; phase += 20s) {
      SCOPED_TRACE(std::to_string(offset / 1ms) + "ms drawn, last cycle at +" +
                   std::to_string(phase / 1s) + "s");
      ServiceLoop loop(
          log_.logger(), config_, [](const Context&) -> Status { return {}; },
          [](const std::string&) {});
      loop.SetDrawOffset([&](nanoseconds) { return offset; });
      // Cycles that take no time, from a quarter of an hour before the opening.
      std::chrono::system_clock::time_point at = opens - 15min + phase;
      while (at < opens)
        at += loop.PauseAfterCycle(at);
      EXPECT_LT(at, closes);
      EXPECT_LT(at - opens, 30s) << "within the first half of the window";
    }
  }
}

// The status line's wait for a window reads like the configuration's durations: whole seconds,
// or milliseconds below one, never nanoseconds.
TEST_F(ServiceLoopTest, TheWaitForAWindowReadsAsADuration) {
  using std::chrono::sys_days;
  config_.runtime.update_window = {"Fri 22:00-02:00"};
  config_.runtime.update_window_tz = "UTC";
  config_.runtime.poll_interval = "1h";
  config_.runtime.poll_jitter = "10m";
  const auto friday = sys_days(std::chrono::year(2026) / 12 / 18);
  struct Case {
    std::chrono::system_clock::time_point now;
    nanoseconds offset;
    const char* waiting;
  };
  const Case kCases[] = {
      {friday + 20h + 55min, 10s + 123456789ns, "waiting 1h; last cycle: no_update"},
      {friday + 21h + 30min, 7s + 123456789ns,
       "waiting 30m7s for the update window; last cycle: no_update"},
      {friday + 21h + 58min + 54s, 5s + 947003146ns,
       "waiting 1m12s for the update window; last cycle: no_update"},
      {friday + 21h + 59min + 59s + 500ms, 250ms + 42ns,
       "waiting 750ms for the update window; last cycle: no_update"},
  };
  for (const Case& c : kCases) {
    auto [shutdown, cancel] = Context::WithCancel(Context::Background());
    std::vector<std::string> told;
    ServiceLoop loop(
        log_.logger(), config_, [](const Context&) -> Status { return {}; },
        [&, cancel = cancel](const std::string& line) {
          if (!line.starts_with("waiting")) return;
          told.push_back(line);
          cancel();
        });
    loop.Stage("no_update");
    loop.SetClock([&] { return c.now; });
    // No wait before the first cycle; the offset is the window's.
    int draws = 0;
    loop.SetDrawOffset([&](nanoseconds) { return draws++ == 0 ? nanoseconds::zero() : c.offset; });
    loop.Run(shutdown);
    EXPECT_EQ(told, std::vector<std::string>{c.waiting});
  }
}

}  // namespace
}  // namespace kolvo::updater
