/*
 * Tests the Prometheus text metrics the updater writes. EscapeLabelValue makes any string safe as
 * a label value. MetricsText renders CycleFigures and the build version into text that promtool
 * must accept. WriteMetricsFile replaces the file through a per-process temporary name without
 * following links. CycleFigures gathers counters through CountCycle, and its optional last-run
 * fields appear only once they are set.
 */
#include "updater/state/metrics_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The 250ms fraction shows that timestamps are rendered in seconds with three decimals.
const system_clock::time_point kT0 = system_clock::time_point(1'765'800'000'250ms);

// promtool's verdict on `text`: empty when it accepts it, else what it said.
std::string PromtoolProblems(const TempDir& dir, const std::string& text) {
  // The text goes through a file that is redirected into promtool, so it arrives byte-exact; the
  // path is single-quoted for the shell.
  const std::string path = dir.Join("check.prom");
  WriteFile(path, text);
  testing::ProgramResult r =
      testing::RunProgram({"/bin/sh", "-c", "promtool check metrics < '" + path + "'"});
  // Any output at all, even with exit status 0, counts as a problem, so promtool's warnings fail
  // the test too.
  if (r.exit_code == 0 && r.err.empty() && r.out.empty()) return "";
  return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

TEST(MetricsFileTest, EscapesLabelValues) {
  struct Case {
    std::string in, want;
  };
  // Backslash, double quote and newline get backslash escapes, and an input that already holds
  // backslash-n gets its backslash doubled. Each byte that is not valid UTF-8 becomes U+FFFD,
  // while a valid two-byte sequence passes unchanged.
  const Case kCases[] = {
      {"1.4.2", "1.4.2"},         {R"(a"b)", R"(a\"b)"}, {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},        {"\\n", R"(\\n)"},     {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"v\xc3\xa9", "v\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
  }
}

TEST(MetricsFileTest, FiguresBeforeAndAfterCyclesPassPromtool) {
  TempDir dir;
  CycleFigures f;
  f.started_at = kT0;
  // At start: the build, the start time and zero counters only.
  const std::string start = MetricsText(f, "1.0.0");
  EXPECT_EQ(PromtoolProblems(dir, start), "");
  EXPECT_THAT(start, HasSubstr("kolvo_node_updater_build_info{version=\"1.0.0\"} 1\n"));
  EXPECT_THAT(start, HasSubstr("kolvo_node_updater_start_time_seconds 1765800000.250\n"));
  EXPECT_THAT(start, HasSubstr("kolvo_node_updater_cycles_total{result=\"rolled_back\"} 0\n"));
  EXPECT_THAT(start, Not(HasSubstr("last_")));

  f.offered_version = "2.0.0";
  f.last_download_bytes = 1234;
  f.last_download_duration = 1500ms;
  // Trace: four cycles end at +10s to +40s. The last one, no_update at +40s, sets
  // last_cycle_result, last_cycle_end and also last_success. last_install stays at +10s from the
  // healthy cycle, because the later rolled_back cycle does not replace it.
  f.CountCycle("healthy", kT0 + 10s);
  f.CountCycle("rolled_back", kT0 + 20s);
  f.CountCycle("no_update", kT0 + 30s);
  f.CountCycle("no_update", kT0 + 40s);
  // Each hook result carries its own run time, apart from cycle order: pre-install at +35s,
  // post-install at +15s.
  f.last_pre_install = CycleFigures::HookResult{"deferred", kT0 + 35s};
  f.last_post_install = CycleFigures::HookResult{"failed", kT0 + 15s};
  // A closed window renders 0, and its next opening, an hour after kT0, renders in seconds with
  // the same fraction.
  f.update_window_open = false;
  f.update_window_next_opening = kT0 + 3600s;
  const std::string after = MetricsText(f, "1.0.0");
  EXPECT_EQ(PromtoolProblems(dir, after), "");
  // The last_cycle_result and hook outcome series are one-hot over their fixed label sets.
  // Timestamps print three decimals, but the download duration prints six.
  for (const char* line : {
           "kolvo_node_updater_cycles_total{result=\"healthy\"} 1\n",
           "kolvo_node_updater_cycles_total{result=\"no_update\"} 2\n",
           "kolvo_node_updater_cycles_total{result=\"failed\"} 0\n",
           "kolvo_node_updater_cycles_total{result=\"rolled_back\"} 1\n",
           "kolvo_node_updater_last_cycle_result{result=\"no_update\"} 1\n",
           "kolvo_node_updater_last_cycle_result{result=\"healthy\"} 0\n",
           "kolvo_node_updater_last_cycle_end_timestamp_seconds 1765800040.250\n",
           "kolvo_node_updater_last_success_timestamp_seconds 1765800040.250\n",
           "kolvo_node_updater_last_install_timestamp_seconds 1765800010.250\n",
           "kolvo_node_updater_last_download_size_bytes 1234\n",
           "kolvo_node_updater_last_download_duration_seconds 1.500000\n",
           "kolvo_node_updater_offered_version_info{version=\"2.0.0\"} 1\n",
           "kolvo_node_updater_pre_install_last_result{outcome=\"passed\"} 0\n",
           "kolvo_node_updater_pre_install_last_result{outcome=\"deferred\"} 1\n",
           "kolvo_node_updater_pre_install_last_result{outcome=\"failed\"} 0\n",
           "kolvo_node_updater_pre_install_last_run_timestamp_seconds 1765800035.250\n",
           "kolvo_node_updater_post_install_last_result{outcome=\"failed\"} 1\n",
           "kolvo_node_updater_post_install_last_run_timestamp_seconds 1765800015.250\n",
           "kolvo_node_updater_update_window_open 0\n",
           "kolvo_node_updater_update_window_next_opening_timestamp_seconds 1765803600.250\n",
       }) {
    EXPECT_THAT(after, HasSubstr(line));
  }
}

// A version from the panel can neither break the file nor add a line of its own.
TEST(MetricsFileTest, HostileVersionStaysOneLabelValue) {
  TempDir dir;
  CycleFigures f;
  // The offered version closes the label, ends the line and writes a fake counter line, then adds
  // a backslash and an invalid byte. Every piece must be escaped so that the whole string stays
  // one label value.
  f.offered_version = "1\"} 1\nkolvo_node_updater_cycles_total{result=\"healthy\"} 99\n\\\xff";
  f.CountCycle("failed", kT0);
  // The build version passes through the same escaping: quote, backslash and newline.
  const std::string text = MetricsText(f, "b\"\\\n");
  EXPECT_EQ(PromtoolProblems(dir, text), "");
  EXPECT_THAT(text, HasSubstr("kolvo_node_updater_offered_version_info{version=\"1\\\"} "
                              "1\\nkolvo_node_updater_cycles_total{result=\\\"healthy\\\"} "
                              "99\\n\\\\\xef\xbf\xbd\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("kolvo_node_updater_build_info{version=\"b\\\"\\\\\\n\"} 1\n"));
  // The counter line embedded in the version never becomes a series: the real healthy counter
  // still reads 0.
  EXPECT_THAT(text, HasSubstr("kolvo_node_updater_cycles_total{result=\"healthy\"} 0\n"));
}

TEST(MetricsFileTest, ReplacesTheFileWithoutFollowingLinks) {
  TempDir dir;
  const std::string path = dir.Join("kolvo_node_updater.prom");
  const std::string victim = dir.Join("victim");
  WriteFile(victim, "keep");
  // path starts as a link to victim, so a write that followed it would overwrite victim.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  // A link planted as the temporary name.
  const std::string tmp = dir.Join(".kolvo_node_updater.prom." + std::to_string(getpid()) + ".tmp");
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);

  // Under a 077 umask the file still ends up 0644, so the final mode does not come from the umask.
  const mode_t old_mask = ::umask(077);
  Status written = WriteMetricsFile(path, "a 1\n");
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(ReadFile(victim), "keep");
  struct stat st;
  // lstat sees the entry itself, proving the link was replaced by a regular file rather than
  // written through.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(path), "a 1\n");
  EXPECT_FALSE(testing::Exists(tmp));

  // A missing parent fails when the temporary file is opened, and the error names that temporary
  // path.
  auto missing_dir = WriteMetricsFile(dir.Join("absent/x.prom"), "a 1\n");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(),
            "open " + dir.Join("absent/.x.prom." + std::to_string(getpid()) + ".tmp") +
                ": no such file or directory");
}

}  // namespace
}  // namespace kolvo::updater
