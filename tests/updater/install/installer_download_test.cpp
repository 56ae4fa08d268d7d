/*
 * Tests Installer::Download and its helpers against a local HTTP server whose routes serve a good
 * release, a 404, a 204, a cut-off body, an oversized announcement, a stalled body, slow bodies
 * and 503 answers. Each DownloadTest case builds an Installer from a copy of cfg, calls Download,
 * and checks the staging file under work_dir, the reported digest and the exact error wording. The
 * /release handler records request headers and serves `body` under `mu`, so a test that swaps the
 * body or reads the headers takes the same lock. VerifyTest and InstallerNamesTest call Verify,
 * SafeFilePart, FirstNonBlank and CompactUTCStamp directly, without a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/text.h"
#include "support/flag.h"
#include "support/http_server.h"
#include "support/page_cache.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"
#include "updater/install/installer.h"
#include "updater/install/installer_fixture.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::IsEmpty;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestHttpServer;
using testing::WriteFile;

// Default body of /release; kReleaseDigest below is the digest the tests expect Download to report
// for exactly these bytes.
constexpr char kRelease[] = "kolvo-node release 1.4.2\n";
constexpr char kReleaseDigest[] =
    "075feb6b14e82b93e7ac1fc2301393339c281ec4d0216661721854dcb014f2d1";
// Digest the tests expect for a zero-length body, as served by /empty.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using testing::Flag;

// The default version names the staging file "1.4.2.staging", the name StagingFor is checked
// against.
UpdateAction ActionFor(const std::string& url, const std::string& version = "1.4.2") {
  UpdateAction action;
  action.action = "update";
  action.version = version;
  action.download_url = url;
  return action;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on a server thread: headers are stored and `body` read under mu because the test thread
    // reads the one and replaces the other.
    server.server().Get("/release", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen_headers = req.headers;
      res.set_content(body, "application/octet-stream");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // 204 with no content: Download is expected to succeed with an empty staging file.
    server.server().Get("/empty",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // Declares 100 bytes, sends 10 and drops the connection.
    server.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // The length announced is 100, but the provider writes 10 bytes and returns false, so the
      // client sees the body end early.
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    // Announces an exbibyte, more than any test machine has free.
    server.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // 1 << 60 is 1152921504606846976, the byte count the free-space error message must name.
      res.set_content_provider(
          uint64_t{1} << 60, "application/octet-stream",
          [](size_t, size_t, httplib::DataSink& sink) { return sink.write("0123456789", 10); });
    });
    // Sends a first chunk, then stalls until the test lets it go.
    server.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The call at offset 0 sends 10 bytes, so headers and a first
                                 // piece arrive; the next call blocks on `release` for up to 20 s,
                                 // long enough for any client-side limit or cancel to fire first.
                                 if (offset == 0) return sink.write("0123456789", 10);
                                 release.WaitFor(20s);
                                 return false;
                               });
    });
    // 100 bytes in ten pieces, 60 ms apart: slower than a short panel.timeout, never stalled.
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 // Ten pieces at 60 ms each take about 600 ms: past a 200ms
                                 // overall timeout, yet no gap comes near a one-second stall
                                 // limit.
                                 std::this_thread::sleep_for(60ms);
                                 return sink.write("0123456789", 10);
                               });
    });
    // 503 to every request.
    server.server().Get("/busy", [this](const httplib::Request&, httplib::Response& res) {
      // Counts attempts so the resume test can check that exactly two requests were made.
      ++busy_requests;
      res.status = 503;
    });
    // 503 to the first request, then 100 bytes in ten pieces, 250 ms apart.
    server.server().Get("/busy-then-slow", [this](const httplib::Request&, httplib::Response& res) {
      // Only the first request gets 503; the later one streams, pausing 250 ms before every piece
      // after the first.
      if (++busy_requests == 1) {
        res.status = 503;
        return;
      }
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) std::this_thread::sleep_for(250ms);
                                 return sink.write("0123456789", 10);
                               });
    });
    // Started only after every route is registered.
    server.Start();
  }
  void TearDown() override {
    // Setting release first lets a /stall handler waiting in WaitFor return, so Stop does not wait
    // out its 20 s.
    release.Set();
    server.Stop();
  }

  // Staging files sit directly in work_dir.
  std::string StagingFor(const std::string& name) const { return cfg.paths.work_dir + "/" + name; }

  TempDir dir;
  // Needs dir already built: members initialise in declaration order, and dir is declared first.
  Config cfg = InstallerConfig(dir);
  TestHttpServer server;
  std::mutex mu;
  httplib::Headers seen_headers;
  // Guarded by mu; tests replace it to serve other content.
  std::string body = kRelease;
  Flag release;
  // Atomic because server threads increment it while the test thread resets and reads it.
  std::atomic<int> busy_requests{0};
};

TEST_F(DownloadTest, StreamsBodyIntoStagingFileWithDigest) {
  Installer installer(cfg);
  auto got = installer.Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->staging_path, StagingFor("1.4.2.staging"));
  EXPECT_EQ(got->digest, kReleaseDigest);
  EXPECT_EQ(ReadFile(got->staging_path), kRelease);
  // A single entry shows the temporary file was renamed away, not left beside the staging file.
  EXPECT_THAT(ListDir(cfg.paths.work_dir), ElementsAre("1.4.2.staging"));

  // Nothing that identifies the node goes to the release server.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_headers.count("Authorization"), 0u);
  EXPECT_EQ(seen_headers.count("X-Kolvo-Node-Id"), 0u);
  // Checks every header value, so a User-Agent or any other header naming the node also fails the
  // test.
  for (const auto& [name, value] : seen_headers) {
    EXPECT_EQ(value.find("kolvo"), std::string::npos) << name << ": " << value;
  }
}

// Whatever the staging name holds by the time of the install (another cycle's download, a file
// someone put there), only the bytes that were hashed are installed.
TEST_F(DownloadTest, InstallTakesTheVerifiedBytesNotTheName) {
  Installer installer(cfg);
  auto got = installer.Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(::mkdir(dir.Join("bin").c_str(), 0755) == 0);
  WriteFile(cfg.paths.current_binary, "old binary", 0755);
  WriteFile(dir.Join("planted"), "never checked", 0755);
  // rename swaps a different file in under the staging name after hashing; Install given the
  // Download result must still put kRelease in place.
  ASSERT_EQ(std::rename(dir.Join("planted").c_str(), got->staging_path.c_str()), 0);

  ASSERT_TRUE(installer.Install(*got));
  EXPECT_EQ(ReadFile(cfg.paths.current_binary), kRelease);
  EXPECT_EQ(testing::ModeBits(cfg.paths.current_binary), 0755u);
}

// Write-back is started window by window as the files are written; on tmpfs there is nothing to
// write back (and elsewhere the hint may be refused): every durable file still comes out whole.
TEST_F(DownloadTest, DurableWritesOnTmpfsComeOutWhole) {
  if (!testing::OnTmpfs("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::string shm = "/dev/shm/kolvo-test-XXXXXX";
  // mkdtemp fills the X's in place, hence the writable buffer from data().
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  // Removes the directory even when an ASSERT returns from the test early.
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{shm};
  // Several windows of write-back and a part of one, not a whole number of anything.
  std::string content(20 * 1024 * 1024 + 12345, '\0');
  // Bytes vary with position, so a window written twice or at the wrong offset changes the
  // compared content.
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  {
    std::lock_guard lock(mu);
    body = content;
  }
  // Every path the installer writes is moved onto the tmpfs directory.
  Config on_shm = cfg;
  on_shm.paths.work_dir = shm + "/work";
  on_shm.paths.backup_dir = shm + "/backup";
  on_shm.paths.current_binary = shm + "/bin/kolvo-node";
  std::filesystem::create_directories(shm + "/bin");
  const std::string old(9 * 1024 * 1024 + 7, 'o');
  WriteFile(on_shm.paths.current_binary, old, 0755);

  Installer installer(on_shm);
  auto got = installer.Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->digest, testing::Sha256Hex(content));
  // BackupCurrent reads only the version from the action, so a blank URL does no harm.
  auto backup = installer.BackupCurrent(ActionFor(""));
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_TRUE(installer.Install(*got));
  // EXPECT_TRUE on == keeps a failure from printing 20 MiB of content.
  EXPECT_TRUE(ReadFile(got->staging_path) == content);
  EXPECT_TRUE(ReadFile(*backup) == old);
  EXPECT_TRUE(ReadFile(on_shm.paths.current_binary) == content);
  ASSERT_TRUE(installer.Restore(*backup));
  EXPECT_TRUE(ReadFile(on_shm.paths.current_binary) == old);
}

TEST_F(DownloadTest, SameVersionTwiceKeepsOneStagingFileWithSecondBody) {
  Installer installer(cfg);
  ASSERT_TRUE(installer.Download(Context::Background(), ActionFor(server.URL("/release"))));
  {
    std::lock_guard lock(mu);
    body = "second build";
  }
  // Same version, so the second body must replace the first under the one staging name.
  auto got = installer.Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadFile(got->staging_path), "second build");
  EXPECT_THAT(ListDir(cfg.paths.work_dir), ElementsAre("1.4.2.staging"));
}

TEST_F(DownloadTest, LinkPlantedAsTheTemporaryFileIsNotFollowed) {
  // work_dir must exist before a link can be planted in it.
  ASSERT_EQ(::mkdir(cfg.paths.work_dir.c_str(), 0755), 0);
  const std::string victim = dir.Join("victim");
  WriteFile(victim, "precious", 0644);
  // A link stands where the temporary file goes: the download must replace the link, leaving
  // victim unchanged.
  ASSERT_EQ(::symlink(victim.c_str(), StagingFor("1.4.2.staging.tmp").c_str()), 0);
  auto got = Installer(cfg).Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadFile(got->staging_path), kRelease);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_THAT(ListDir(cfg.paths.work_dir), ElementsAre("1.4.2.staging"));
}

TEST_F(DownloadTest, StagingNameComesFromVersionOrTimeStamp) {
  Installer installer(cfg);
  auto escaped =
      installer.Download(Context::Background(), ActionFor(server.URL("/release"), "1.2/../../x"));
  ASSERT_TRUE(escaped) << escaped.error().message();
  // Each '/' becomes '_', so "1.2/../../x" gives "1.2_.._.._x" and the file stays inside work_dir.
  EXPECT_EQ(escaped->staging_path, StagingFor("1.2_.._.._x.staging"));

  // A blank version falls back to a UTC stamp: eight digits, T, six digits, Z, then ".staging".
  auto blank = installer.Download(Context::Background(), ActionFor(server.URL("/release"), " "));
  ASSERT_TRUE(blank) << blank.error().message();
  // Drops work_dir and its slash, leaving the bare file name.
  const std::string name = blank->staging_path.substr(cfg.paths.work_dir.size() + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}T\d{6}Z\.staging)"))) << name;
  EXPECT_EQ(ReadFile(blank->staging_path), kRelease);
}

TEST_F(DownloadTest, NoContentGivesEmptyStagingFile) {
  Installer installer(cfg);
  auto got = installer.Download(Context::Background(), ActionFor(server.URL("/empty")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->digest, kEmptyDigest);
  EXPECT_EQ(ReadFile(got->staging_path), "");
}

TEST_F(DownloadTest, FailuresBeforeTheBodyLeaveOnlyTheWorkDir) {
  // Starting and stopping a server yields a URL whose port no longer listens, so the connection is
  // refused.
  TestHttpServer closed;
  closed.Start();
  const std::string refused = closed.URL("/release");
  closed.Stop();

  struct Case {
    std::string url;
    std::string error;  // exact, or a prefix when `prefix` is set
    bool prefix;
  };
  // The 404 message is exact; parse and connection errors are checked by prefix only, since their
  // endings come from lower layers.
  const Case kCases[] = {
      {server.URL("/missing"), "download status=404", false},
      {"http://[::1/release", "parse \"http://[::1/release\": ", true},
      {refused, "Get \"" + refused + "\": ", true},
  };
  for (const Case& c : kCases) {
    Installer installer(cfg);
    auto got = installer.Download(Context::Background(), ActionFor(c.url));
    ASSERT_FALSE(got) << c.url;
    if (c.prefix) {
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
    // work_dir is created before the request, yet nothing is left in it.
    EXPECT_TRUE(Exists(cfg.paths.work_dir)) << c.url;
    EXPECT_THAT(ListDir(cfg.paths.work_dir), IsEmpty()) << c.url;
  }
}

TEST_F(DownloadTest, ReleaseLargerThanTheFreeSpaceFailsBeforeWriting) {
  ASSERT_EQ(::mkdir(cfg.paths.work_dir.c_str(), 0755), 0);
  const std::string staging = StagingFor("1.4.2.staging");
  // An older staging file must survive a download refused for lack of space.
  WriteFile(staging, "older build");
  auto got = Installer(cfg).Download(Context::Background(), ActionFor(server.URL("/huge")));
  ASSERT_FALSE(got);
  // Both the announced size and a free-byte count must appear in the message.
  EXPECT_TRUE(std::regex_match(got.error().message(),
                               std::regex("release of 1152921504606846976 bytes does not fit in " +
                                          cfg.paths.work_dir + ": [0-9]+ bytes free")))
      << got.error().message();
  EXPECT_THAT(ListDir(cfg.paths.work_dir), ElementsAre("1.4.2.staging"));
  EXPECT_EQ(ReadFile(staging), "older build");
}

TEST_F(DownloadTest, BlankURLCreatesNothing) {
  Installer installer(cfg);
  // Whitespace counts as empty, and the check comes before work_dir is created.
  auto got = installer.Download(Context::Background(), ActionFor("   "));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download_url is empty");
  EXPECT_FALSE(Exists(cfg.paths.work_dir));
}

TEST_F(DownloadTest, FileSystemFailuresKeepTheirWording) {
  // The work directory cannot be created: a file stands where a directory should be.
  WriteFile(dir.Join("plain"), "x");
  Config blocked = cfg;
  // The path runs through a regular file, so mkdir fails at "plain" with ENOTDIR.
  blocked.paths.work_dir = dir.Join("plain/work");
  auto mk = Installer(blocked).Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().message(), "mkdir " + dir.Join("plain") + ": not a directory");

  // The temporary file cannot be opened: a directory has its name.
  Installer installer(cfg);
  const std::string tmp = StagingFor("1.4.2.staging.tmp");
  ASSERT_EQ(::mkdir(cfg.paths.work_dir.c_str(), 0755), 0);
  // A directory under the temporary name makes the open fail; it is left in place, then removed
  // for the next step.
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  auto open = installer.Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "open " + tmp + ": is a directory");
  EXPECT_THAT(ListDir(cfg.paths.work_dir), ElementsAre("1.4.2.staging.tmp"));
  ASSERT_EQ(::rmdir(tmp.c_str()), 0);

  // The rename fails: a non-empty directory has the staging file's name.
  const std::string staging = StagingFor("1.4.2.staging");
  // A non-empty directory under the staging name makes the rename fail; the temporary file is
  // removed afterwards.
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  WriteFile(staging + "/keep", "x");
  auto ren = installer.Download(Context::Background(), ActionFor(server.URL("/release")));
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error().message(), "rename " + tmp + " " + staging + ": is a directory");
  EXPECT_THAT(ListDir(cfg.paths.work_dir), ElementsAre("1.4.2.staging"));
}

TEST_F(DownloadTest, BrokenBodyRemovesTmpAndKeepsOlderStaging) {
  ASSERT_EQ(::mkdir(cfg.paths.work_dir.c_str(), 0755), 0);
  const std::string staging = StagingFor("1.4.2.staging");
  WriteFile(staging, "older build");

  struct Case {
    const char* path;
    const char* timeout;
  };
  // /short fails by truncation under a generous timeout, /stall by time under a short one; each
  // must keep the older staging file.
  constexpr Case kCases[] = {{"/short", "10s"}, {"/stall", "300ms"}};
  for (const Case& c : kCases) {
    Config limited = cfg;
    limited.panel.timeout = c.timeout;
    const std::string url = server.URL(c.path);
    auto got = Installer(limited).Download(Context::Background(), ActionFor(url));
    ASSERT_FALSE(got) << c.path;
    EXPECT_THAT(got.error().message(), StartsWith("Get \"" + url + "\": ")) << c.path;
    EXPECT_THAT(ListDir(cfg.paths.work_dir), ElementsAre("1.4.2.staging")) << c.path;
    EXPECT_EQ(ReadFile(staging), "older build");
  }
}

// The download has limits of its own; the panel's stays for everything else.
TEST_F(DownloadTest, DownloadLimitsReplaceThePanelTimeout) {
  struct Case {
    const char* name;
    const char* path;
    const char* download_timeout;
    const char* download_stall;
    const char* want_error;  // after `Get "URL": `; empty: the download succeeds
  };
  // Empty download limits fall back to the 200ms panel timeout; explicit ones replace it, and a
  // 10ms stall limit rounds up to one second.
  const Case kCases[] = {
      {"slow link, today's rule", "/slow", "", "", "timeout of 200ms exceeded while reading body"},
      {"slow link, own limit", "/slow", "10s", "1s", ""},
      {"slow link, own limit too short", "/slow", "250ms", "",
       "timeout of 250ms exceeded while reading body"},
      // A stall limit is counted in whole seconds: a shorter one is one second, not none.
      {"stalled", "/stall", "30s", "10ms", "no data received for 1s while reading body"},
  };
  for (const Case& c : kCases) {
    Config limited = cfg;
    limited.panel.timeout = "200ms";
    limited.panel.download_timeout = c.download_timeout;
    limited.panel.download_stall = c.download_stall;
    const std::string url = server.URL(c.path);
    auto got = Installer(limited).Download(Context::Background(), ActionFor(url));
    // An empty want_error marks the case expected to succeed.
    if (std::string(c.want_error).empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      std::string want;
      for (int i = 0; i < 10; ++i)
        want += "0123456789";
      EXPECT_EQ(ReadFile(got->staging_path), want) << c.name;
      (void)fs::Remove(got->staging_path);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "Get \"" + url + "\": " + c.want_error) << c.name;
      // Time-limit failures must carry kDeadlineExceeded, not only the wording.
      EXPECT_TRUE(got.error().Is(ErrorKind::kDeadlineExceeded)) << c.name;
    }
    // Nothing is left behind by a failed download.
    EXPECT_THAT(ListDir(cfg.paths.work_dir), IsEmpty()) << c.name;
  }
}

// panel.download_timeout bounds a resumed download as a whole: the attempts and the pauses
// between them share one limit. No attempt starts when its pause would end past it, and a later
// attempt ends where the first one's limit ends, not a full limit after its own start.
TEST_F(DownloadTest, DownloadTimeoutBoundsAllAttemptsTogether) {
  struct Case {
    const char* path;
    const char* download_timeout;
    std::string want_error;  // after `Get "URL": ` for a transfer error
  };
  const Case kCases[] = {
      // Attempts at 0s and 1s; the next would wait 2s more.
      {"/busy", "2500ms",
       "download status=503 (no time left for another attempt within 2.5s, the download's time "
       "limit)"},
      // The second attempt, from 1s, needs 2.5s: more than is left of 3s.
      {"/busy-then-slow", "3s", "timeout of 3s exceeded while reading body"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    busy_requests = 0;
    Config resuming = cfg;
    // Retries would allow more attempts; in both cases the shared download_timeout ends them after
    // two.
    resuming.panel.download_resume = true;
    resuming.panel.download_retries = 3;
    resuming.panel.download_timeout = c.download_timeout;
    const std::string url = server.URL(c.path);
    UpdateAction action = ActionFor(url);
    action.sha256 = kReleaseDigest;
    auto got = Installer(resuming).Download(Context::Background(), action);
    ASSERT_FALSE(got);
    // Status errors carry no `Get "URL": ` prefix; transfer errors do.
    const std::string want = c.want_error.starts_with("download status=")
                                 ? c.want_error
                                 : "Get \"" + url + "\": " + c.want_error;
    EXPECT_EQ(got.error().message(), want);
    // Both cases: one 503, then one more request before the time limit stops further attempts.
    EXPECT_EQ(busy_requests.load(), 2);
  }
}

TEST_F(DownloadTest, CancelDuringBodyRemovesTmp) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const std::string tmp = StagingFor("1.4.2.staging.tmp");
  // The temporary file appears once the headers are in: cancel while the body stalls.
  std::thread canceller([&, cancel = cancel] {
    while (!Exists(tmp))
      std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto got = Installer(cfg).Download(ctx, ActionFor(server.URL("/stall")));
  // Joined before asserting, so the thread never outlives ctx or cancel.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled)) << got.error().message();
  // A cancelled download leaves no temporary file behind.
  EXPECT_THAT(ListDir(cfg.paths.work_dir), IsEmpty());
}

TEST(VerifyTest, Table) {
  const std::string digest = kReleaseDigest;
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A well-formed digest that differs from `digest`.
  const std::string other(64, '0');
  constexpr char kSig[] = "signature verification is configured but not implemented yet";
  const std::string mismatch = "sha256 mismatch: got=" + digest + " expected=" + other;

  struct Case {
    std::optional<bool> require;
    std::string sha;
    std::string key;
    std::string error;  // empty: success
  };
  // Unset require_sha256 behaves as required; any signature key fails with the fixed message; case
  // and surrounding whitespace in the expected digest are ignored, but the mismatch message quotes
  // it as given.
  const Case kCases[] = {
      {std::nullopt, "", "", "sha256 is required"},
      {true, " ", "key", "sha256 is required"},
      {false, "", "", ""},
      {false, "", "key", kSig},
      {std::nullopt, digest, "", ""},
      {true, " " + upper + "\t", "", ""},
      {false, digest, "key", kSig},
      {std::nullopt, other, "key", mismatch},
      {false, " " + other, "", "sha256 mismatch: got=" + digest + " expected= " + other},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    Config cfg = InstallerConfig(dir);
    cfg.security.require_sha256 = c.require;
    cfg.security.signature_public_key = c.key;
    UpdateAction action = ActionFor("http://unused");
    action.sha256 = c.sha;
    action.signature = "sig";
    // The staging path does not exist: every case passes the digest in, so success means Verify
    // never opens the file.
    auto st = Installer(cfg).Verify("/nowhere/1.4.2.staging", digest, action);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.sha << " " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.sha;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(InstallerNamesTest, SafeFilePartAndFirstNonEmpty) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each run of bytes that is not a plain ASCII name character, including a multi-byte sequence or
  // a lone invalid byte, becomes one '_'; ".." stays, and blank input gives "unknown".
  const Case kCases[] = {
      {"1.4.2", "1.4.2"},
      {" beta/rc 1 ", "beta_rc_1"},
      {"\xc3\xbc-beta", "_-beta"},
      {"a..b", "a..b"},
      {"", "unknown"},
      {" \t\xc2\xa0", "unknown"},
      {"\xff"
       "a",
       "_a"},
      {"1.2/../../x", "1.2_.._.._x"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(SafeFilePart(c.in), c.out) << c.in;

  // Entries blank in ASCII or as an ideographic space are skipped, and the first one left is
  // returned trimmed; all blank yields "".
  EXPECT_EQ(FirstNonBlank({" ", "\xe3\x80\x80", " 1.4.2 ", "x"}), "1.4.2");
  EXPECT_EQ(FirstNonBlank({" ", ""}), "");
  EXPECT_TRUE(std::regex_match(CompactUTCStamp(), std::regex(R"(20\d{6}T\d{6}Z)")));
}

}  // namespace
}  // namespace kolvo::updater
