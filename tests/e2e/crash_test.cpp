// An update is a transaction: whatever moment kills the updater, SIGKILL included, the next cycle
// leaves the node on a whole release that was proven healthy, never on an unproven one.
//
// KOLVO_CRASH_KILLS sets how many kills each sweep makes (default 5); KOLVO_CRASH_SEED replays a
// sweep whose seed a failure printed.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/node_host_fixture.h"
#include "support/background_program.h"

namespace kolvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int KillsPerSweep() {
  const char* text = std::getenv("KOLVO_CRASH_KILLS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 5;
}

uint64_t Seed() {
  if (const char* text = std::getenv("KOLVO_CRASH_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

class CrashTest : public NodeHostTest {
 protected:
  // A release large enough that the download, the backup and the install each take a while to
  // write and flush, so that kills land inside them too. The padding follows the line that execs
  // the node, so the shell never reads it.
  static std::string BigRelease(const std::string& version, int health_status = 200) {
    return Release(version, health_status) + "#" + std::string(24 << 20, 'k') + "\n";
  }

  std::string RecordPath() const { return dir_.Join("releases.state/install-record.json"); }

  // Reports by status word and arrival time, for timing a cycle's stages.
  void TimeReports() {
    panel_.OnStatus([this](const std::string& body) {
      std::lock_guard lock(mu_);
      report_times_.emplace_back(body, Clock::now());
    });
  }
  std::optional<Clock::duration> TimeOfReport(const std::string& status, Clock::time_point start) {
    std::lock_guard lock(mu_);
    for (const auto& [body, at] : report_times_) {
      if (body.find("\"status\":\"" + status + "\"") != std::string::npos) return at - start;
    }
    return std::nullopt;
  }

  // One cycle run to its end, timed: up to its "installing" report (before the backup), up to
  // its "restarting" report (after the install), and the whole of it.
  struct Timing {
    Clock::duration before_backup;
    Clock::duration before_restart;
    Clock::duration whole;
  };
  Timing TimeOneCycle() {
    TimeReports();
    const Clock::time_point start = Clock::now();
    const ProgramResult run = RunOnce();
    const Clock::duration whole = Clock::now() - start;
    const std::optional<Clock::duration> backup = TimeOfReport("installing", start);
    const std::optional<Clock::duration> restart = TimeOfReport("restarting", start);
    EXPECT_TRUE(backup.has_value() && restart.has_value()) << run.out << run.err;
    return {backup.value_or(whole / 4), restart.value_or(whole / 2), whole};
  }

  // Kills `once` at a random moment: a third of the kills anywhere in a whole cycle, a third
  // before its restart, a third between its backup and its restart, where the backup, the
  // install record and the install are written.
  void KillOnceAt(std::mt19937_64& random, const Timing& timing, int round) {
    using std::chrono::microseconds;
    const auto us = [](Clock::duration d) {
      return std::max<int64_t>(std::chrono::duration_cast<microseconds>(d).count(), 1);
    };
    microseconds delay{};
    switch (random() % 3) {
      case 0:
        delay = microseconds(random() % us(timing.whole));
        break;
      case 1:
        delay = microseconds(random() % us(timing.before_restart));
        break;
      default:
        delay = microseconds(us(timing.before_backup) +
                             random() % us(timing.before_restart - timing.before_backup));
    }
    const std::string out = dir_.Join("killed-" + std::to_string(round));
    fs::create_directories(out);
    const size_t reports_before = panel_.StatusBodies().size();
    BackgroundProgram once({UpdaterBinary(), "once", "-c", config_}, out);
    std::this_thread::sleep_for(delay);
    once.Signal(SIGKILL);
    ASSERT_TRUE(once.Wait().has_value());
    // The stage the kill landed in, by the last report the cycle had sent.
    const std::vector<std::string> bodies = panel_.StatusBodies();
    std::string stage = "checking";
    if (bodies.size() > reports_before) {
      const std::string& last = bodies.back();
      const size_t at = last.find(R"("status":")") + 10;
      stage = last.substr(at, last.find('"', at) - at);
    }
    ++stages_[stage];
    std::cout << "round " << round << ": killed after " << delay.count() << " us, in " << stage
              << "\n";
  }

  void TearDown() override {
    if (!stages_.empty()) {
      std::cout << "kills by stage:";
      for (const auto& [stage, n] : stages_)
        std::cout << " " << stage << "=" << n;
      std::cout << "\n";
    }
    NodeHostTest::TearDown();
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> report_times_;
  std::map<std::string, int> stages_;
};

TEST_F(CrashTest, KillAnywhereThenBrokenReleaseEndsOnThePreviousRelease) {
  const uint64_t seed = Seed();
  std::cout << "KOLVO_CRASH_SEED=" << seed << "\n";
  SCOPED_TRACE("KOLVO_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::string v1 = Release("v1"), v3 = BigRelease("v3", 503);
  health_timeout_ = "1s";
  WriteConfig();
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));
  const Timing timing = TimeOneCycle();
  ASSERT_EQ(ReadFile(binary_), v1);

  for (int round = 0; round < KillsPerSweep(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KillOnceAt(random, timing, round);
    // The release is still broken: the next cycle finishes what the kill left and tries again.
    const ProgramResult next = RunOnce();
    EXPECT_EQ(next.exit_code, 1) << next.out << next.err;
    ASSERT_EQ(ReadFile(binary_), v1) << next.out << next.err;
    ASSERT_TRUE(WaitForNode("v1")) << NodeAnswer();
    EXPECT_FALSE(Exists(RecordPath()));
  }
}

TEST_F(CrashTest, KillAnywhereThenHealthyReleaseEndsOnTheNewRelease) {
  const uint64_t seed = Seed();
  std::cout << "KOLVO_CRASH_SEED=" << seed << "\n";
  SCOPED_TRACE("KOLVO_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::string v1 = Release("v1"), v3 = BigRelease("v3");
  health_timeout_ = "20s";
  WriteConfig();
  InstallAndStart(v1, "v1");
  SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));
  const Timing timing = TimeOneCycle();
  ASSERT_EQ(ReadFile(binary_), v3);

  for (int round = 0; round < KillsPerSweep(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    InstallAndStart(v1, "v1");
    KillOnceAt(random, timing, round);
    const ProgramResult next = RunOnce();
    ASSERT_EQ(ReadFile(binary_), v3) << next.out << next.err;
    ASSERT_TRUE(WaitForNode("v3")) << NodeAnswer();
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_FALSE(Exists(RecordPath()));
  }
}

// `once` keeps the default action of SIGINT and SIGTERM: a signal during the health wait ends it
// where it stands, the unproven release in place. The next cycle puts the old release back before
// it asks the panel, and says why.
TEST_F(CrashTest, SignalledOnceIsFinishedByTheNextCycle) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string v1 = Release("v1"), v3 = Release("v3", 503);
    health_timeout_ = "60s";
    WriteConfig();
    InstallAndStart(v1, "v1");
    SetCheckUpdate("v3", releases_.Add("/releases/v3", v3), Sha256Hex(v3));
    const std::string out = dir_.Join("signalled-" + std::to_string(sig));
    fs::create_directories(out);
    {
      BackgroundProgram once({UpdaterBinary(), "once", "-c", config_}, out);
      // As long as the health wait itself: under a sanitizer on a busy machine the download,
      // backup, install and restart before it once outlasted the default 15 s.
      ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return NodeAnswer() == "503 v3"; },
                                               std::chrono::seconds(60)))
          << NodeAnswer();
      once.Signal(sig);
      std::optional<ProgramResult> ended = once.Wait();
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->signal, sig);
    }
    ASSERT_EQ(ReadFile(binary_), v3);
    ASSERT_TRUE(Exists(RecordPath()));

    // Offered nothing now, the next cycle only finishes the interrupted one.
    panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
    const size_t requests_before = panel_.Requests().size();
    const int restarts_before = RestartCount();
    const ProgramResult next = RunOnce();
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(ReadFile(binary_), v1);
    EXPECT_TRUE(WaitForNode("v1"));
    EXPECT_EQ(RestartCount(), restarts_before + 1);
    EXPECT_FALSE(Exists(RecordPath()));
    const std::string error = "update to v3 was interrupted before its health verdict";
    EXPECT_EQ(LogLines(next.out),
              std::vector<std::string>{
                  "level=WARN msg=\"kolvo-node update rolled back\" target_version=v3 error=\"" +
                  error + "\""});
    // The rollback is reported first, then the panel is asked.
    const std::vector<RecordedRequest> requests = panel_.Requests();
    ASSERT_EQ(requests.size(), requests_before + 3);
    EXPECT_EQ(requests[requests_before].body, Body({{"status", "rolled_back"},
                                                    {"version", current_version_},
                                                    {"target_version", "v3"},
                                                    {"error", error}}));
    EXPECT_EQ(requests[requests_before + 1].path, "/kolvo-node/api/v1/nodes/7/updates/check");
    EXPECT_EQ(requests[requests_before + 2].body,
              Body({{"status", "no_update"}, {"version", current_version_}}));
  }
}

}  // namespace
}  // namespace kolvo::testing
