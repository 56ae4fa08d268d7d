// Resumable release downloads against a real web server that serves ranges (nginx), with a relay
// in between that cuts the connection where a test says.

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <random>

#include "node_host_fixture.h"
#include "support/background_program.h"
#include "support/cutting_relay.h"
#include "support/http_server.h"
#include "support/nginx_server.h"

namespace kolvo::testing {
namespace {

// A release that runs the test node, padded to `size` bytes with a comment the shell never
// reaches (the script has ended in exec by then).
std::string LargeRelease(const std::string& version, size_t size) {
  std::string out = "#!/bin/sh\n# kolvo-node release " + version + "\nexec '" + TestNodeBinary() +
                    "' --version '" + version + "' \"$@\"\n# ";
  std::mt19937 random(42);
  while (out.size() + 1 < size)
    out += static_cast<char>('a' + random() % 26);
  return out + "\n";
}

// The first byte a "bytes=N-" Range header asks for; -1 without one.
long long RangeStart(const std::string& range) {
  if (!range.starts_with("bytes=")) return -1;
  return std::stoll(range.substr(6));
}

class ResumeTest : public NodeHostTest {
 protected:
  static constexpr size_t kSize = 2 << 20;

  void SetUp() override {
    NodeHostTest::SetUp();
    fs::create_directories(dir_.Join("www"));
    panel_extra_ = "  download_resume: true\n  download_retries: 2\n";
    WriteConfig();
    release_ = LargeRelease("v2", kSize);
    WriteFile(dir_.Join("www/v2"), release_);
    InstallAndStart(Release("v1"), "v1");
  }

  // The partial file and its record, as the download leaves them in the work directory.
  std::string PartialPath() const { return dir_.Join("releases/release.partial"); }
  std::string RecordPath() const { return dir_.Join("releases/release.partial.json"); }
  uint64_t PartialSize() const {
    struct stat st {};
    return ::stat(PartialPath().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // The requests for the release, once `count` requests have been logged (nginx logs each once
  // its connection is over, which may be a moment after the client has gone).
  std::vector<AccessEntry> Fetches(size_t count) {
    std::vector<AccessEntry> out;
    for (const auto& entry : nginx_.WaitForAccessLog(count)) {
      if (entry.uri == "/v2") out.push_back(entry);
    }
    return out;
  }

  // `cycles`: how many cycles were offered the release, each with one "downloading" report
  // whatever its attempts.
  void ExpectInstalled(const ProgramResult& run, int cycles = 1) {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(ReadFile(binary_), release_);
    EXPECT_EQ(NodeAnswer(), "200 v2");
    EXPECT_FALSE(Exists(PartialPath()));
    EXPECT_FALSE(Exists(RecordPath()));
    int downloading = 0;
    for (const std::string& body : panel_.StatusBodies()) {
      downloading += body.find("\"downloading\"") != std::string::npos;
    }
    EXPECT_EQ(downloading, cycles);
  }

  std::string release_;
  NginxServer nginx_{NginxOptions{.root = dir_.Join("www")}};
  CuttingRelay relay_{nginx_.port()};
};

// A connection cut at a random byte is resumed in the same cycle: the second request asks for
// exactly the bytes that had not arrived, with the first answer's validator, and nothing is
// fetched twice.
TEST_F(ResumeTest, CutAtARandomByteIsResumedAndInstalled) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  const uint64_t cut = 4096 + random() % (kSize - 8192);
  relay_.CutNext(cut);
  SetCheckUpdate("v2", relay_.URL("/v2"), Sha256Hex(release_));

  ExpectInstalled(RunOnce());
  const auto fetches = Fetches(2);
  ASSERT_EQ(fetches.size(), 2u) << "cut at " << cut;
  EXPECT_EQ(fetches[0].range, "");
  EXPECT_EQ(fetches[1].status, 206);
  const long long start = RangeStart(fetches[1].range);
  // What the client had was the cut minus the response's head (well under a KiB).
  EXPECT_LE(start, static_cast<long long>(cut));
  EXPECT_GE(start, static_cast<long long>(cut) - 1024);
  EXPECT_NE(fetches[1].if_range, "");
  EXPECT_EQ(static_cast<uint64_t>(start) + fetches[1].body_bytes_sent, kSize);
  EXPECT_GE(fetches[0].body_bytes_sent, static_cast<uint64_t>(start));
}

// With no attempt left, the bytes wait for the next cycle, which fetches only the rest.
TEST_F(ResumeTest, DownloadCutInOneCycleIsCompletedByTheNext) {
  panel_extra_ = "  download_resume: true\n  download_retries: 0\n";
  WriteConfig();
  relay_.CutNext(kSize / 2);
  SetCheckUpdate("v2", relay_.URL("/v2"), Sha256Hex(release_));

  ProgramResult first = RunOnce();
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  EXPECT_FALSE(Exists(dir_.Join("releases/v2.staging")));
  const uint64_t kept = PartialSize();
  EXPECT_GT(kept, kSize / 2 - 1024);
  EXPECT_LE(kept, kSize / 2);

  ExpectInstalled(RunOnce(), 2);
  const auto fetches = Fetches(2);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(RangeStart(fetches[1].range), static_cast<long long>(kept));
  EXPECT_EQ(fetches[1].status, 206);
  EXPECT_EQ(fetches[1].body_bytes_sent, kSize - kept);
}

// A panel that signs the download URL anew for every check: what the first cycle fetched is
// the same release (same SHA-256), so the next cycle asks only for the rest, from its own URL.
TEST_F(ResumeTest, ASignedURLThatChangesEachCheckIsStillResumed) {
  panel_extra_ = "  download_resume: true\n  download_retries: 0\n";
  WriteConfig();
  relay_.CutNext(kSize / 2);
  SetCheckUpdate("v2", relay_.URL("/v2?sig=first"), Sha256Hex(release_));
  EXPECT_EQ(RunOnce().exit_code, 1);
  const uint64_t kept = PartialSize();
  ASSERT_GT(kept, 0u);

  SetCheckUpdate("v2", relay_.URL("/v2?sig=second"), Sha256Hex(release_));
  ExpectInstalled(RunOnce(), 2);
  std::vector<AccessEntry> fetches;
  for (const auto& entry : nginx_.WaitForAccessLog(2)) {
    if (entry.uri.starts_with("/v2?")) fetches.push_back(entry);
  }
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1].uri, "/v2?sig=second");
  EXPECT_EQ(RangeStart(fetches[1].range), static_cast<long long>(kept));
  EXPECT_EQ(fetches[1].status, 206);
  EXPECT_EQ(fetches[1].body_bytes_sent, kSize - kept);
}

// A release changed on the server since the first bytes: If-Range makes the server send it
// whole, and the download starts over from byte 0 with that answer.
TEST_F(ResumeTest, FileChangedOnTheServerStartsOverFromZero) {
  panel_extra_ = "  download_resume: true\n  download_retries: 0\n";
  WriteConfig();
  relay_.CutNext(kSize / 3);
  SetCheckUpdate("v2", relay_.URL("/v2"), Sha256Hex(release_));
  EXPECT_EQ(RunOnce().exit_code, 1);
  ASSERT_GT(PartialSize(), 0u);

  // Same bytes, new modification time: a new ETag and Last-Modified.
  const struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimes(dir_.Join("www/v2").c_str(), later), 0);

  ExpectInstalled(RunOnce(), 2);
  const auto fetches = Fetches(2);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_GT(RangeStart(fetches[1].range), 0);
  EXPECT_NE(fetches[1].if_range, "");
  EXPECT_EQ(fetches[1].status, 200);
  EXPECT_EQ(fetches[1].body_bytes_sent, kSize);
}

// A 4xx is an answer, not a break: asked once, no retry, nothing kept.
TEST_F(ResumeTest, NotFoundIsAskedOnceAndKeepsNothing) {
  SetCheckUpdate("v2", relay_.URL("/missing"), Sha256Hex(release_));
  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("download status=404"), std::string::npos) << run.err;
  int asked = 0;
  for (const auto& entry : nginx_.WaitForAccessLog(1))
    asked += entry.uri == "/missing";
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(Exists(PartialPath()));
  EXPECT_FALSE(Exists(RecordPath()));
}

// What an earlier cycle left is checked against the bytes, not against the record: a partial
// file longer than the release gets a 416 and starts over once; one whose bytes were damaged
// fails the digest and is gone, so that the cycle after starts clean.
TEST_F(ResumeTest, LeftoverPartialFilesAreJudgedByTheirBytes) {
  const std::string url = relay_.URL("/v2");
  const std::string digest = Sha256Hex(release_);
  SetCheckUpdate("v2", url, digest);
  const std::string record =
      "{\"url\":\"" + url + "\",\"sha256\":\"" + digest + "\",\"validator\":\"\"}\n";
  fs::create_directories(dir_.Join("releases"));

  WriteFile(PartialPath(), release_ + "trailing bytes", 0600);
  WriteFile(RecordPath(), record, 0600);
  ExpectInstalled(RunOnce());
  auto fetches = Fetches(2);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0].status, 416);
  EXPECT_EQ(fetches[1].range, "");
  EXPECT_EQ(fetches[1].status, 200);

  // A damaged first half with a record that matches it: the rest is fetched, the digest over
  // the file's bytes fails, and nothing of it survives.
  InstallAndStart(Release("v1"), "v1");
  std::string damaged = release_.substr(0, kSize / 2);
  damaged[100] ^= 1;
  WriteFile(PartialPath(), damaged, 0600);
  WriteFile(RecordPath(), record, 0600);
  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("sha256 mismatch"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  EXPECT_FALSE(Exists(PartialPath()));
  fetches = Fetches(3);
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(RangeStart(fetches[2].range), static_cast<long long>(kSize / 2));

  // A FIFO under the partial name is no partial download: it is never waited on, and the
  // release comes whole from byte 0.
  ASSERT_EQ(::mkfifo(PartialPath().c_str(), 0600), 0);
  WriteFile(RecordPath(), record, 0600);
  BackgroundProgram once({UpdaterBinary(), "once", "-c", config_}, dir_.path());
  const std::optional<ProgramResult> ended = once.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "once still waits on the FIFO";
  ExpectInstalled(*ended, 3);
  fetches = Fetches(4);
  ASSERT_EQ(fetches.size(), 4u);
  EXPECT_EQ(fetches[3].range, "");
}

// A server that answers a range request with 200 and only the range, saying so in a
// Content-Range (what cpp-httplib does for a handler that sets the status itself): that is
// neither the whole release nor a part to append. The download fails at once, the bytes kept so
// far untouched, and a server that answers properly is asked only for the rest.
TEST_F(ResumeTest, AWholeAnswerThatIsARangeIsRefusedAndThePartialFileKept) {
  TestHttpServer tail_only;
  tail_only.server().Get("/v2", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(release_, "application/octet-stream");
  });
  tail_only.Start();
  const std::string digest = Sha256Hex(release_);
  SetCheckUpdate("v2", tail_only.URL("/v2"), digest);
  const std::string half = release_.substr(0, kSize / 2);
  fs::create_directories(dir_.Join("releases"));
  WriteFile(PartialPath(), half, 0600);
  WriteFile(RecordPath(),
            "{\"url\":\"" + tail_only.URL("/v2") + "\",\"sha256\":\"" + digest +
                "\",\"validator\":\"\"}\n",
            0600);

  ProgramResult refused = RunOnce();
  EXPECT_EQ(refused.exit_code, 1);
  const std::string from = std::to_string(kSize / 2);
  EXPECT_NE(refused.err.find("download status=200 with Content-Range \"bytes " + from + "-" +
                             std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
                             "\" for a request from byte " + from +
                             ": neither the whole release nor a part (206)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  EXPECT_EQ(ReadFile(PartialPath()), half);
  EXPECT_TRUE(Exists(RecordPath()));

  SetCheckUpdate("v2", relay_.URL("/v2"), digest);
  ExpectInstalled(RunOnce(), 2);
  const auto fetches = Fetches(1);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(RangeStart(fetches[0].range), static_cast<long long>(kSize / 2));
  EXPECT_EQ(fetches[0].status, 206);
}

// SIGKILL while a resumed download runs (slowed by the rate limit) leaves no release under a
// final name; the next cycle carries on from what reached the disk.
TEST_F(ResumeTest, KilledDownloadLeavesNothingUnderAFinalNameAndIsResumed) {
  panel_extra_ = "  download_resume: true\n  download_rate_limit: 256KiB\n";
  WriteConfig();
  relay_.CutNext(kSize / 4);
  SetCheckUpdate("v2", relay_.URL("/v2"), Sha256Hex(release_));
  {
    BackgroundProgram once({UpdaterBinary(), "once", "-c", config_}, dir_.path());
    // Past the cut and into the resumed request.
    ASSERT_TRUE(BackgroundProgram::WaitUntil([&] { return PartialSize() > kSize / 4 + 65536; },
                                             std::chrono::seconds(30)));
    once.Signal(SIGKILL);
    ASSERT_TRUE(once.Wait().has_value());
  }
  const uint64_t kept = PartialSize();
  EXPECT_LT(kept, kSize);
  EXPECT_FALSE(Exists(dir_.Join("releases/v2.staging")));
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  for (const std::string& name : FilesIn(dir_.Join("releases"))) {
    EXPECT_FALSE(name.ends_with(".staging")) << name;
  }

  panel_extra_ = "  download_resume: true\n";
  WriteConfig();
  ExpectInstalled(RunOnce(), 2);
  const auto fetches = Fetches(3);
  ASSERT_GE(fetches.size(), 3u);
  EXPECT_EQ(RangeStart(fetches.back().range), static_cast<long long>(kept));
}

}  // namespace
}  // namespace kolvo::testing
