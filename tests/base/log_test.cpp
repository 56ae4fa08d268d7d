/*
 * Checks the logger's output. The quoting table covers when a value needs quotes and how it is
 * escaped; the time stamp checks cover local zones. The remaining checks cover the key=value line
 * written to a descriptor, level filtering, and that lines arrive whole from several threads or
 * are dropped when nobody reads. LoggerTest gives each writer check its own pipe, and Drain closes
 * the writing end and collects everything written. LinesAfterTime checks each line's time stamp
 * and strips it, so the rest can be compared exactly. ScopedTZ pins the time zone for checks that
 * depend on it.
 */
#include "base/log.h"

#include "base/quote.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kolvo {
namespace {

// quoted is what LogNeedsQuoting must return; written is checked only when quoted is true.
struct QuoteCase {
  const char* name;
  std::string text;
  bool quoted;
  std::string written;  // as it appears in a line
};

// A lone backslash or DEL stays bare, but each is escaped once the value is quoted for another
// reason. Empty values, spaces, =, quotes, control bytes, invalid UTF-8, separators, invisible,
// private-use and unassigned code points all force quotes. Quoting writes most of them as escapes
// but keeps the replacement character as itself.
TEST(LogQuotingTest, Table) {
  const QuoteCase kCases[] = {
      {"plain word", "update", false, "update"},
      {"version", "1.4.2", false, "1.4.2"},
      {"hex digest", "9f86d081884c7d65", false, "9f86d081884c7d65"},
      {"empty", "", true, R"("")"},
      {"blank inside", "a b", true, R"("a b")"},
      {"equals", "a=b", true, R"("a=b")"},
      {"double quote", "say \"hi\"", true, R"("say \"hi\"")"},
      {"backslash alone", "a\\b", false, "a\\b"},
      {"backslash quoted", "a\\ b", true, R"("a\\ b")"},
      {"del alone", "a\x7f", false, "a\x7f"},
      {"del quoted", "a \x7f", true, R"("a \x7f")"},
      {"line feed", "a\nb", true, R"("a\nb")"},
      {"named escapes", "\a\b\f\n\r\t\v", true, R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("x\x01y\x1b", 4), true, R"("x\x01y\x1b")"},
      {"nul", std::string("a\0b", 3), true, R"("a\x00b")"},
      {"printable non-ascii", "Grüße-日本", false, "Grüße-日本"},
      {"emoji", "ok\U0001F600", false, "ok\U0001F600"},
      {"combining mark", "e\u0301", false, "e\u0301"},
      {"invalid byte", "a\xff", true, R"("a\xff")"},
      {"truncated sequence", "a\xc3", true, R"("a\xc3")"},
      {"surrogate bytes", "\xed\xa0\x80", true, R"("\xed\xa0\x80")"},
      {"replacement char", "a\uFFFD", true, "\"a\uFFFD\""},
      {"no-break space", "a\u00a0b", true, R"("a\u00a0b")"},
      {"next line", "a\u0085b", true, R"("a\u0085b")"},
      {"ideographic space", "a\u3000b", true, R"("a\u3000b")"},
      {"line separator", "a\u2028", true, R"("a\u2028")"},
      {"zero width space", "a\u200bb", true, R"("a\u200bb")"},
      {"bidi override", "a\u202eb", true, R"("a\u202eb")"},
      {"private use", "a\ue000", true, R"("a\ue000")"},
      {"unassigned bmp", "a\uffff", true, R"("a\uffff")"},
      {"above bmp private use", "a\U000F0001", true, R"("a\U000f0001")"},
      {"language tag", "a\U000E0001", true, R"("a\U000e0001")"},
  };
  for (const QuoteCase& c : kCases) {
    EXPECT_EQ(LogNeedsQuoting(c.text), c.quoted) << c.name;
    if (c.quoted) {
      EXPECT_EQ(QuoteText(c.text), c.written) << c.name;
    }
  }
}

// Sets TZ for one test and puts the previous value back.
class ScopedTZ {
 public:
  // Saves any existing TZ before overwriting it. tzset makes the C library's time functions pick
  // up the new zone at once.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the saved value, or removes TZ if it was unset before, so later checks see the
  // original zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, which tells the destructor to unset TZ rather than restore a value.
  std::optional<std::string> old_;
};

// Builds a UTC time point from calendar parts plus a seconds count that may carry a fraction; for
// example, 35123456us adds 35.123456 seconds to the minute.
std::chrono::system_clock::time_point UTCTime(int y, unsigned mo, unsigned d, int h, int mi,
                                              std::chrono::nanoseconds sec) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
         duration_cast<system_clock::duration>(sec);
}

TEST(LogTimestampTest, Zones) {
  using namespace std::chrono_literals;
  // 35123456us is 35.123456 s, printed as 35.123.
  const auto at = UTCTime(2026, 5, 5, 15, 18, 35123456us);
  // 12999900us is 12.9999 s, which truncation prints as 12.999 rather than rounding it to 13.000.
  const auto late = UTCTime(2026, 5, 5, 15, 18, 12999900us);
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(LogTimestamp(at), "2026-05-05T15:18:35.123Z");
    // Milliseconds are cut, never rounded up into the next second.
    EXPECT_EQ(LogTimestamp(late), "2026-05-05T15:18:12.999Z");
    EXPECT_EQ(LogTimestamp(UTCTime(2026, 1, 2, 3, 4, 5s)), "2026-01-02T03:04:05.000Z");
  }
  {
    // A POSIX TZ gives the offset with the opposite sign, so -2 means two hours east: 15:18 UTC
    // prints as 17:18+02:00.
    ScopedTZ tz("<+02>-2");
    EXPECT_EQ(LogTimestamp(at), "2026-05-05T17:18:35.123+02:00");
  }
  {
    // 3:30 means three and a half hours west: 15:18 UTC becomes 11:48, and 01:00 UTC on a year's
    // first day falls back to 21:30 on the previous year's last day.
    ScopedTZ tz("<-0330>3:30");
    EXPECT_EQ(LogTimestamp(at), "2026-05-05T11:48:35.123-03:30");
    EXPECT_EQ(LogTimestamp(UTCTime(2026, 1, 1, 1, 0, 0s)), "2025-12-31T21:30:00.000-03:30");
  }
}

// A logger writing into a pipe, and what came out of it.
class LoggerTest : public ::testing::Test {
 protected:
  // O_CLOEXEC keeps the pipe ends out of any program this process starts.
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  // Closes only the ends still open, since Drain and some checks mark an end they closed with -1.
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Closes the writing end and reads everything written.
  std::string Drain() {
    // The write end must be closed first; otherwise the read would never see end of file.
    close(fds_[1]);
    fds_[1] = -1;
    return testing::ReadAvailable(fds_[0]);
  }
  int fds_[2] = {-1, -1};
};

// Each line must start with time=, a stamp with exactly three fraction digits and either Z or a
// ±hh:mm offset, and one space.
const std::regex kTimePrefix(
    R"(^time=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}) )");

// Splits off the time stamp, checking its shape.
std::vector<std::string> LinesAfterTime(const std::string& out) {
  // A trailing piece with no line feed is reported and dropped. A line whose prefix does not match
  // is kept whole, so the comparison shows it.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "line without line feed";
    if (end == std::string::npos) break;
    std::string line = out.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kTimePrefix)) << line;
    lines.push_back(m.empty() ? line : line.substr(static_cast<size_t>(m.length(0))));
    start = end + 1;
  }
  return lines;
}

// Values follow the same quoting rules as the table: an empty error becomes "", a key with a space
// is quoted, and a newline inside an error is escaped, so each record stays on one line.
TEST_F(LoggerTest, LineFormat) {
  ScopedTZ tz("UTC");
  Logger logger(fds_[1]);
  logger.Info("kolvo-node update installed",
              {{"version", std::string("1.4.2")}, {"sha256", std::string("abc123")}});
  logger.Warn("kolvo-node update rolled back",
              {{"target_version", std::string("2.0")},
               {"error", Error("health check timeout: context deadline exceeded")}});
  logger.Warn("update check failed", {{"error", Error("yaml: line 3:\nbad \"x\"")}});
  logger.Warn("update check failed", {{"error", Error("")}});
  logger.Info("x", {{"odd key", std::string("v")}, {"k", std::string("a=b")}});
  const std::string out = Drain();
  // Checked on the raw output, before the stamp is stripped, to confirm that under UTC the stamp
  // ends in Z.
  EXPECT_TRUE(out.find("Z level=INFO msg=\"kolvo-node update installed\"") != std::string::npos)
      << out;
  const std::vector<std::string> lines = LinesAfterTime(out);
  const std::vector<std::string> want = {
      R"(level=INFO msg="kolvo-node update installed" version=1.4.2 sha256=abc123)",
      R"(level=WARN msg="kolvo-node update rolled back" target_version=2.0 error="health check timeout: context deadline exceeded")",
      R"(level=WARN msg="update check failed" error="yaml: line 3:\nbad \"x\"")",
      R"(level=WARN msg="update check failed" error="")",
      R"(level=INFO msg=x "odd key"=v k="a=b")",
  };
  EXPECT_EQ(lines, want);
}

// Wrap's message appears once, with nothing from the cause's text appended to it.
TEST_F(LoggerTest, WrappedErrorWritesItsFullMessage) {
  Logger logger(fds_[1]);
  Error cause("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  logger.Warn("m",
              {{"error", Error::Wrap("health check timeout: context deadline exceeded", cause)}});
  const std::vector<std::string> lines = LinesAfterTime(Drain());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"(level=WARN msg=m error="health check timeout: context deadline exceeded")");
}

// With kWarn as the minimum, the Info call writes nothing, and only the Warn line reaches the
// pipe.
TEST_F(LoggerTest, BelowMinimumLevelIsDropped) {
  Logger warn_only(fds_[1], LogLevel::kWarn);
  warn_only.Info("dropped", {});
  warn_only.Warn("kept", {});
  const std::vector<std::string> lines = LinesAfterTime(Drain());
  EXPECT_EQ(lines, std::vector<std::string>{"level=WARN msg=kept"});
}

// With the read end closed, each write fails with EPIPE instead of raising the signal. The check
// passes if neither call stops or crashes the process.
TEST_F(LoggerTest, WriteToAClosedPipeIsLostAndTheCallerGoesOn) {
  // The program ignores SIGPIPE; so does this test, as the write must fail and be dropped.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  close(fds_[0]);
  fds_[0] = -1;
  Logger logger(fds_[1]);
  logger.Warn("update check failed", {{"error", Error("x")}});
  logger.Info("still here", {});
  // Restores the previous SIGPIPE disposition so later checks run as before.
  sigaction(SIGPIPE, &old, nullptr);
}

// Four threads each write 200 lines longer than PIPE_BUF. Getting back 800 lines, each of exact
// length with the right head and tail, shows no line was split by another thread's write.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger logger(fds_[1]);
  // Drain concurrently so that writers never block on a full pipe.
  std::string out;
  // The reader runs until end of file, which comes only when the write end is closed after all
  // writers finish.
  std::thread reader([&] { out = testing::ReadAvailable(fds_[0]); });
  const std::string long_value(10000,
                               'v');  // above PIPE_BUF: the pipe alone would not keep it whole
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        logger.Info("m", {{"t", std::to_string(t)}, {"v", long_value}});
      }
    });
  }
  for (auto& w : writers)
    w.join();
  // Closing only after every writer has joined gives the reader its end of file without cutting
  // off any line.
  close(fds_[1]);
  fds_[1] = -1;
  reader.join();
  const std::vector<std::string> lines = LinesAfterTime(out);
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    // std::regex recurses per character; compare the long tail directly.
    ASSERT_EQ(line.size(), std::string("level=INFO msg=m t=0 v=").size() + long_value.size());
    EXPECT_TRUE(line.starts_with("level=INFO msg=m t=")) << line;
    EXPECT_EQ(line.substr(line.size() - long_value.size() - 3, 3), " v=");
    EXPECT_EQ(line.substr(line.size() - long_value.size()), long_value);
  }
}

}  // namespace
}  // namespace kolvo
