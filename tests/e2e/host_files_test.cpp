// Where the updater keeps its files: downloads in paths.work_dir and nothing else, its own records
// in paths.state_dir; the records of a host upgraded from the layout that kept them in the work
// directory; state directories that are unsafe to use.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/node_host_fixture.h"
#include "support/http_server.h"

namespace kolvo::testing {
namespace {

using namespace std::chrono_literals;

// An unfinished install record as the updater writes it.
std::string InstallRecordText(const std::string& binary, const std::string& version,
                              const std::string& sha256, const std::string& backup) {
  return "{\n  \"phase\": \"installing\",\n  \"binary\": \"" + binary +
         "\",\n  \"target_version\": \"" + version + "\",\n  \"sha256\": \"" + sha256 +
         "\",\n  \"backup_path\": \"" + backup + "\"\n}\n";
}

std::string OperatorHold(const std::string& version, const std::string& sha256) {
  return "{\"version\":\"" + version + "\",\"sha256\":\"" + sha256 +
         "\",\"failed_at_unix_ms\":1765800000000,\"why\":\"operator\"}\n";
}

class HostFilesTest : public NodeHostTest {
 protected:
  std::string WorkDir() const { return dir_.Join("releases"); }
  std::string StateDir() const { return dir_.Join("releases.state"); }
  ProgramResult Status() { return RunProgram({UpdaterBinary(), "status", "-c", config_}); }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : panel_.StatusReports()) {
      const size_t at = r.body.find("\"status\":\"") + 10;
      out.push_back(r.body.substr(at, r.body.find('"', at) - at));
    }
    return out;
  }
};

// The work directory receives the downloads and nothing else: a cycle that fetches nothing leaves
// it as it was, a failed download leaves nothing in it, a good one exactly its staging file.
TEST_F(HostFilesTest, WorkDirectoryHoldsOnlyDownloads) {
  TestHttpServer cut;
  cut.server().Get("/v2", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               return offset == 0 && sink.write("0123456789", 10);
                             });
  });
  cut.Start();
  InstallAndStart(Release("v1"), "v1");
  const std::string v2 = Release("v2");
  const std::string good_url = releases_.Add("/releases/v2", v2);
  struct Case {
    const char* name;
    std::string url;
    bool work_dir_exists;                 // after the cycle
    std::vector<std::string> work_files;  // in it
  };
  const Case cases[] = {
      {"blank download_url", "   ", false, {}},
      {"404", cut.URL("/missing"), true, {}},
      {"body cut mid-way", cut.URL("/v2"), true, {}},
      {"good download", good_url, true, {"v2.staging"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(WorkDir());
    SetCheckUpdate("v2", c.url, Sha256Hex(v2));
    const ProgramResult run = RunOnce();
    EXPECT_EQ(run.exit_code, c.work_files.empty() ? 1 : 0) << run.err;
    EXPECT_EQ(Exists(WorkDir()), c.work_dir_exists);
    EXPECT_EQ(FilesIn(WorkDir()), c.work_files);
    // What the cycle did is on record all the same, in the state directory.
    EXPECT_TRUE(Exists(StateDir() + "/state.json"));
  }
  EXPECT_EQ(NodeAnswer(), "200 v2");
}

// An upgraded host has its records in the work directory: the first cycle honours each of them
// and moves them into the state directory, where they stay.
TEST_F(HostFilesTest, RecordsOfTheOldLayoutAreHonouredAndMoved) {
  const std::string v1 = Release("v1"), v2 = Release("v2");
  const std::string url = releases_.Add("/releases/v2", v2);
  fs::create_directories(WorkDir());

  // An operator's hold: still holds.
  InstallAndStart(v1, "v1");
  WriteFile(WorkDir() + "/held-releases.jsonl", OperatorHold("v2", Sha256Hex(v2)), 0644);
  ProgramResult status = Status();
  EXPECT_NE(status.out.find("old layout"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(WorkDir() + "/held-releases.jsonl"), std::string::npos) << status.out;
  SetCheckUpdate("v2", url, Sha256Hex(v2));
  ProgramResult held = RunOnce();
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_NE(held.err.find("was rolled back by the operator"), std::string::npos) << held.err;
  EXPECT_TRUE(releases_.Requests().empty());
  EXPECT_FALSE(Exists(WorkDir() + "/held-releases.jsonl"));
  EXPECT_EQ(ReadFile(StateDir() + "/held-releases.jsonl"), OperatorHold("v2", Sha256Hex(v2)));
  status = Status();
  EXPECT_EQ(status.out.find("old layout"), std::string::npos) << status.out;
  ASSERT_EQ(RunProgram({UpdaterBinary(), "unhold", "-c", config_, "v2"}).exit_code, 0);

  // An install that a kill left unfinished: finished over its own binary.
  fs::create_directories(dir_.Join("backups"));
  const std::string backup = dir_.Join("backups/kolvo-node-20250102T030405Z-v2");
  WriteFile(backup, v1, 0755);
  InstallAndStart(v2, "v2");
  const std::string binary = (fs::canonical(dir_.Join("bin")) / "kolvo-node").string();
  WriteFile(WorkDir() + "/install-record.json",
            InstallRecordText(binary, "v2", Sha256Hex(v2), backup), 0600);
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  const size_t before = Statuses().size();
  ProgramResult recovered = RunOnce();
  EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
  const std::vector<std::string> statuses = Statuses();
  EXPECT_EQ(std::vector<std::string>(statuses.begin() + static_cast<std::ptrdiff_t>(before),
                                     statuses.end()),
            (std::vector<std::string>{"rolled_back", "no_update"}));
  EXPECT_EQ(ReadFile(binary_), v1);
  EXPECT_TRUE(WaitForNode("v1"));
  EXPECT_FALSE(Exists(WorkDir() + "/install-record.json"));
  EXPECT_FALSE(Exists(StateDir() + "/install-record.json"));

  // A release staged for the update window: taken from its file, not fetched.
  WriteConfig("runtime:\n  update_window: ['* 00:00-24:00']\n");
  WriteFile(WorkDir() + "/v2.staging", v2, 0755);
  WriteFile(WorkDir() + "/staged-release.json",
            "{\n  \"version\": \"v2\",\n  \"sha256\": \"" + Sha256Hex(v2) +
                "\",\n  \"offered_sha256\": \"" + Sha256Hex(v2) + "\",\n  \"download_url\": \"" +
                url + "\",\n  \"staged_at_unix_ms\": 1765800000000\n}\n",
            0600);
  SetCheckUpdate("v2", url, Sha256Hex(v2));
  ProgramResult staged = RunOnce();
  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_EQ(Statuses().back(), "healthy");
  EXPECT_TRUE(releases_.Requests().empty());
  EXPECT_EQ(NodeAnswer(), "200 v2");
  EXPECT_EQ(FilesIn(WorkDir()), std::vector<std::string>{"v2.staging"});
}

// A record in the state directory is newer than one of the old layout: the old one goes and
// changes nothing.
TEST_F(HostFilesTest, AnOldFileNeverReplacesANewerOne) {
  InstallAndStart(Release("v1"), "v1");
  fs::create_directories(WorkDir());
  ASSERT_EQ(::mkdir(StateDir().c_str(), 0700), 0);
  const std::string newer = OperatorHold("v3", std::string(64, 'c'));
  WriteFile(StateDir() + "/held-releases.jsonl", newer, 0600);
  WriteFile(WorkDir() + "/held-releases.jsonl", OperatorHold("v2", std::string(64, 'b')), 0644);
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(StateDir() + "/held-releases.jsonl"), newer);
  EXPECT_FALSE(Exists(WorkDir() + "/held-releases.jsonl"));
}

// A state directory that someone else could have arranged is refused before any request, by the
// commands that write to it.
TEST_F(HostFilesTest, UnsafeStateDirectoryIsRefusedBeforeAnyRequest) {
  InstallAndStart(Release("v1"), "v1");
  const std::string state = dir_.Join("state");
  paths_extra_ = "  state_dir: \"" + state + "\"\n";
  WriteConfig();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a link",
       [&] {
         fs::create_directories(dir_.Join("elsewhere"));
         fs::create_symlink(dir_.Join("elsewhere"), state);
       },
       "paths.state_dir " + state + " is a symbolic link"},
      {"a file", [&] { WriteFile(state, "", 0600); },
       "paths.state_dir " + state + " is not a directory"},
      {"writable by others",
       [&] {
         fs::create_directories(state);
         ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
       },
       "paths.state_dir " + state + " is writable by other users (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    c.arrange();
    for (const char* command : {"once", "run", "rollback"}) {
      SCOPED_TRACE(command);
      const size_t requests = panel_.Requests().size();
      ProgramResult r = RunProgram({UpdaterBinary(), command, "-c", config_});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "kolvo-node-updater: " + c.error + "\n");
      EXPECT_EQ(panel_.Requests().size(), requests);
    }
    ProgramResult check = RunProgram({UpdaterBinary(), "check-config", "-c", config_});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_NE(check.out.find(c.error), std::string::npos) << check.out;
    ProgramResult status = RunProgram({UpdaterBinary(), "status", "--json", "-c", config_});
    EXPECT_NE(status.out.find("\"state_dir_error\": \"" + c.error + "\""), std::string::npos)
        << status.out;
  }
  EXPECT_EQ(NodeAnswer(), "200 v1");
}

// Two configurations whose work directories share a parent keep a state each: a hold in one
// holds nothing back in the other.
TEST_F(HostFilesTest, WorkDirectoriesSideBySideKeepSeparateStates) {
  InstallAndStart(Release("v1"), "v1");
  const std::string v2 = Release("v2");
  fs::create_directories(StateDir());
  ASSERT_EQ(::chmod(StateDir().c_str(), 0700), 0);
  WriteFile(StateDir() + "/held-releases.jsonl", OperatorHold("v2", Sha256Hex(v2)), 0600);
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));
  EXPECT_EQ(RunOnce().exit_code, 1);

  const std::string other = dir_.Join("other.yaml");
  std::string text = ReadFile(config_);
  const std::string work = "/releases\"";
  text.replace(text.find(work), work.size(), "/releases-b\"");
  WriteFile(other, text, 0600);
  ProgramResult installed = RunProgram({UpdaterBinary(), "once", "-c", other});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(NodeAnswer(), "200 v2");
  EXPECT_TRUE(Exists(dir_.Join("releases-b.state/state.json")));
  EXPECT_EQ(FilesIn(dir_.Join("releases-b")), std::vector<std::string>{"v2.staging"});
  EXPECT_EQ(ReadFile(StateDir() + "/held-releases.jsonl"), OperatorHold("v2", Sha256Hex(v2)));
}

// A state directory that cannot be made changes no report and no exit status of a cycle that
// has nothing to do; an install whose record cannot be written does not go ahead.
TEST_F(HostFilesTest, StateDirectoryThatCannotBeMadeKeepsTheCycleAsItWas) {
  InstallAndStart(Release("v1"), "v1");
  WriteFile(dir_.Join("plain"), "", 0600);
  paths_extra_ = "  state_dir: \"" + dir_.Join("plain/sub/state") + "\"\n";
  WriteConfig();
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  ProgramResult none = RunOnce();
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(Statuses(), std::vector<std::string>{"no_update"});

  const std::string v2 = Release("v2");
  SetCheckUpdate("v2", releases_.Add("/releases/v2", v2), Sha256Hex(v2));
  ProgramResult update = RunOnce();
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(Statuses().back(), "failed");
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
  EXPECT_EQ(NodeAnswer(), "200 v1");
  ProgramResult status = Status();
  EXPECT_NE(status.out.find("state dir       " + dir_.Join("plain/sub/state")), std::string::npos)
      << status.out;
  const std::string why = "open " + dir_.Join("plain/sub/state") + ": not a directory";
  EXPECT_NE(status.out.find(why), std::string::npos) << status.out;
  ProgramResult check = RunProgram({UpdaterBinary(), "check-config", "-c", config_});
  EXPECT_NE(check.out.find("paths.state_dir: " + why), std::string::npos) << check.out;
}

// What a kill in the middle of a backup, an install or a restore leaves half-written goes with the
// next cycle; nothing else in those directories is touched.
TEST_F(HostFilesTest, LeftoversOfAKilledCycleGoWithTheNextOne) {
  InstallAndStart(Release("v1"), "v1");
  fs::create_directories(dir_.Join("backups"));
  const std::vector<std::string> leftovers = {
      dir_.Join("backups/.kolvo-node-20250102T030405Z-v2.tmp"), binary_ + ".new",
      binary_ + ".rollback"};
  for (const std::string& path : leftovers)
    WriteFile(path, "half", 0600);
  WriteFile(dir_.Join("backups/.other.tmp"), "not ours", 0600);
  WriteFile(dir_.Join("backups/kolvo-node-20250102T030405Z-v1"), Release("v0"), 0755);
  panel_.SetCheckReply(R"({"ret":1,"msg":"ok","data":{"action":"none"}})");
  ProgramResult run = RunOnce();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const std::string& path : leftovers)
    EXPECT_FALSE(Exists(path)) << path;
  EXPECT_TRUE(Exists(dir_.Join("backups/.other.tmp")));
  EXPECT_TRUE(Exists(dir_.Join("backups/kolvo-node-20250102T030405Z-v1")));
  EXPECT_EQ(ReadFile(binary_), Release("v1"));
}

}  // namespace
}  // namespace kolvo::testing
