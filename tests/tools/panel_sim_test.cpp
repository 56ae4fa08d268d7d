// kolvo-panel-sim, the built program, driven over HTTP as an updater (and the real updater)
// drives it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include "base/sha256.h"
#include "support/run_program.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"

namespace kolvo::testing {
namespace {

#ifdef KOLVO_PANEL_SIM_BIN

constexpr const char* kSecret = "simsecret-Hq3Zt8Vw2Lp";
constexpr const char* kApi = "/kolvo-node/api/v1/nodes/";
constexpr const char* kRelease = "#!/bin/sh\n# kolvo-node release v2\necho v2\n";

// The running simulator: started on a free port with its output in a file, stopped by SIGTERM.
class SimProcess {
 public:
  // Starts the simulator with the current environment, where each name in `env` replaces any
  // inherited value, and its stdout and stderr both going to `log_path`. The constructor returns
  // once the listening line is logged, the process ends, or ten seconds pass; url_ is set only in
  // the first case and stays empty otherwise.
  SimProcess(const std::string& config, const std::string& log_path,
             std::map<std::string, std::string> env)
      : log_path_(log_path) {
    std::vector<std::string> env_text;
    // Inherited entries whose name is overridden are dropped, so each name appears once in the
    // child's environment.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env)
      env_text.push_back(name + "=" + value);
    // The pointers point into env_text, which stays alive until execve in the child, since fork
    // copies this frame.
    std::vector<char*> envp;
    for (std::string& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copies, because execve needs non-const char pointers.
    std::string program = KOLVO_PANEL_SIM_BIN, flag = "-c", path = config;
    char* argv[] = {program.data(), flag.data(), path.data(), nullptr};

    pid_ = fork();
    if (pid_ == 0) {
      // In the child: if the log cannot be opened, or execve fails, the child exits with 127
      // without running any test code.
      FILE* out = std::fopen(log_path.c_str(), "w");
      if (out == nullptr) _exit(127);
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    if (WaitForLog("msg=\"panel listening\"")) {
      const std::string log = Log();
      const size_t at = log.find("url=") + 4;
      url_ = log.substr(at, log.find(' ', at) - at);
    }
  }
  ~SimProcess() { Stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }
  // What it has written so far; empty before it has opened its output.
  std::string Log() const {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Polls the log for `needle` until it appears or the process ends (bounded, generous).
  bool WaitForLog(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(needle) != std::string::npos) return true;
      // The process has ended: one last read, since it may have written the needle just before
      // exiting.
      if (!Reap(WNOHANG)) return Log().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int Stop() {
    // After a reap pid_ is -1, so a second Stop, such as the destructor's after an explicit Stop,
    // sends nothing and returns the saved status.
    if (pid_ > 0) kill(pid_, SIGTERM);
    Reap(0);
    return exit_status_;
  }

 private:
  // Collects the exit status once the process has ended; true while it still runs.
  bool Reap(int flags) {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG a zero result means the child still runs; with flags 0 the call waits for the
    // exit.
    if (waitpid(pid_, &status, flags) == 0) return true;
    pid_ = -1;
    // A process ended by a signal counts as -1, so tests that expect 0 show the simulator caught
    // SIGTERM and exited on its own.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }

  std::string log_path_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string url_;
};

struct Reply {
  int status = 0;  // 0: no response
  std::string body;
};

class PanelSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("releases"));
    WriteFile(dir_.Join("releases/kolvo-node-v2"), kRelease, 0755);
    WriteOffer("offer:\n  version: v2\n  file: kolvo-node-v2\n");
  }

  // The settings file with `offer_yaml` as its offer section.
  void WriteOffer(const std::string& offer_yaml) {
    // Port 0 lets the system pick a port, which SimProcess then reads back from the log.
    WriteFile(dir_.Join("panel.yaml"),
              "listen: 127.0.0.1:0\nnode_id: 42\nreleases_dir: releases\n" + offer_yaml);
  }

  void Start() {
    sim_ = std::make_unique<SimProcess>(
        dir_.Join("panel.yaml"), dir_.Join("panel.log"),
        std::map<std::string, std::string>{{"KOLVO_NODE_SECRET", kSecret}});
    ASSERT_FALSE(sim_->url().empty()) << sim_->Log();
  }

  // The defaults match node_id 42 in the settings and the secret given to the simulator, so an
  // identity built with no arguments is accepted.
  httplib::Headers Identity(const std::string& secret = kSecret, const std::string& id = "42") {
    return {{"Authorization", "Bearer " + secret}, {"X-Kolvo-Node-Id", id}};
  }

  Reply Get(const std::string& path, const httplib::Headers& headers) {
    // A new client per request, so no connection is reused between calls.
    httplib::Client client("127.0.0.1", sim_->port());
    auto res = client.Get(path, headers);
    // No response at all gives status 0 and an empty body, which StopsInOrderOnSigterm expects
    // once nothing listens.
    return res ? Reply{res->status, res->body} : Reply{};
  }

  Reply Post(const std::string& path, const httplib::Headers& headers, const std::string& body) {
    httplib::Client client("127.0.0.1", sim_->port());
    auto res = client.Post(path, headers, body, "application/json");
    return res ? Reply{res->status, res->body} : Reply{};
  }

  Reply Check(const httplib::Headers& headers) {
    return Get(std::string(kApi) + "42/updates/check?current_version=1.0", headers);
  }

  // An updater configuration for this panel; the node binary lives in the temp dir and no
  // service is restarted or probed.
  std::string WriteUpdaterConfig() {
    std::filesystem::create_directories(dir_.Join("bin"));
    // The installed node binary starts as a v1 script, so an install can be seen by the file's
    // content changing to kRelease.
    WriteFile(dir_.Join("bin/kolvo-node"), "#!/bin/sh\n# kolvo-node release v1\n", 0755);
    const std::string path = dir_.Join("updater.yaml");
    WriteFile(path,
              "panel:\n  api_base: " + sim_->url() +
                  "\n  timeout: 5s\nnode:\n  node_id: 42\n  node_secret: ${KOLVO_NODE_SECRET}\n"
                  "paths:\n  current_binary: " +
                  dir_.Join("bin/kolvo-node") + "\n  work_dir: " + dir_.Join("var/releases") +
                  "\n  backup_dir: " + dir_.Join("var/backups") +
                  "\nservice:\n  skip_restart: true\n  skip_health_check: true\n");
    return path;
  }

  ProgramResult Updater(const std::string& command, const std::string& config) {
    ProgramOptions options;
    options.env["KOLVO_NODE_SECRET"] = kSecret;
    // The configuration names the secret only as ${KOLVO_NODE_SECRET}; the value comes from this
    // environment variable.
    return RunProgram({UpdaterBinary(), command, "-c", config}, options);
  }

  // The values of `key` in the status-report lines of the log, in order.
  std::vector<std::string> Reported(const std::string& key) {
    std::vector<std::string> values;
    std::istringstream lines(sim_->Log());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("msg=\"status report\"") == std::string::npos) continue;
      // The leading blank keeps "version" from matching inside "target_version=".
      const size_t at = line.find(" " + key + "=");
      if (at == std::string::npos) continue;
      // Skips the blank, the key and the '=': for " status=healthy" the value begins right after
      // "=". A value runs up to the next blank.
      const size_t start = at + key.size() + 2;
      values.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return values;
  }

  TempDir dir_;
  std::unique_ptr<SimProcess> sim_;
};

// The "data" object of a panel reply, as key -> string value.
std::map<std::string, std::string> Data(const std::string& body, int* ret = nullptr) {
  rapidjson::Document doc;
  doc.Parse(body.c_str());
  std::map<std::string, std::string> data;
  if (doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "not a JSON object: " << body;
    return data;
  }
  // -1000 marks a reply without "ret"; a "ret" that is not an integer is not handled here.
  if (ret != nullptr) *ret = doc.HasMember("ret") ? doc["ret"].GetInt() : -1000;
  if (!doc.HasMember("data")) return data;
  for (const auto& member : doc["data"].GetObject()) {
    // Values that are not strings are kept as "?", so a test can still see the key is present.
    data[member.name.GetString()] = member.value.IsString() ? member.value.GetString() : "?";
  }
  return data;
}

TEST_F(PanelSimTest, OffersTheReleaseWithItsDigestAndServesIt) {
  Start();
  Reply check = Check(Identity());
  ASSERT_EQ(check.status, 200) << check.body;
  int ret = 0;
  std::map<std::string, std::string> data = Data(check.body, &ret);
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(data["action"], "update");
  EXPECT_EQ(data["version"], "v2");
  EXPECT_EQ(data["sha256"], Sha256Hex(kRelease));
  // Without manifest in the offer the download goes straight into the check reply.
  EXPECT_EQ(data.count("manifest_url"), 0u);
  // The download URL points back at the address the node used, and needs no identity.
  ASSERT_EQ(data["download_url"], sim_->url() + "/releases/kolvo-node-v2");
  Reply release = Get("/releases/kolvo-node-v2", {});
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(release.body, kRelease);
  EXPECT_TRUE(sim_->WaitForLog("msg=\"release download\" file=kolvo-node-v2 status=200"));
  // Only files inside the releases directory are served.
  EXPECT_EQ(Get("/releases/../panel.yaml", {}).status, 404);
  // The same escape with the dots percent-encoded, which must not reach outside the releases
  // directory either.
  EXPECT_EQ(Get("/releases/%2e%2e/panel.yaml", {}).status, 404);
}

TEST_F(PanelSimTest, RefusesWrongIdentitiesAndNeverPrintsSecrets) {
  Start();
  // The secret's first 20 characters followed by an X, a wrong secret that shares a long prefix
  // with the right one.
  const std::string near_miss = std::string(kSecret).substr(0, 20) + "X";
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* node;  // node id in the path
    int want;
  };
  // A wrong, partial or unprefixed secret gives 401; with the right secret, any mismatch of node
  // between path, header and settings gives 403, and "042" counts as a mismatch.
  const Case cases[] = {
      {"no headers", {}, "42", 401},
      {"wrong secret", Identity(near_miss), "42", 401},
      {"secret as a prefix", Identity(std::string(kSecret).substr(0, 10)), "42", 401},
      {"secret without Bearer", {{"Authorization", kSecret}, {"X-Kolvo-Node-Id", "42"}}, "42", 401},
      {"other node in the path", Identity(), "43", 403},
      {"node id header differs", Identity(kSecret, "43"), "42", 403},
      {"node id header missing", {{"Authorization", std::string("Bearer ") + kSecret}}, "42", 403},
      {"node id header with a leading zero", Identity(kSecret, "042"), "42", 403},
      {"right identity", Identity(), "42", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = std::string(kApi) + c.node + "/updates/";
    EXPECT_EQ(Get(base + "check", c.headers).status, c.want);
    // Both endpoints share the same identity rules, so each case is checked on the check and the
    // status report.
    EXPECT_EQ(Post(base + "status", c.headers, R"({"status":"no_update"})").status, c.want);
  }
  // Stopping first makes the log complete before it is searched.
  EXPECT_EQ(sim_->Stop(), 0);
  const std::string log = sim_->Log();
  EXPECT_NE(log.find("status=401 reason=\"missing or wrong node secret\""), std::string::npos);
  EXPECT_NE(log.find("status=403 reason=\"unknown node 43\""), std::string::npos);
  EXPECT_NE(log.find("status=403 reason=\"X-Kolvo-Node-Id missing\""), std::string::npos);
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_EQ(log.find(near_miss), std::string::npos) << log;
  // Besides the whole secret, neither the near miss nor the 10-character prefix that was sent may
  // show up in the log.
  EXPECT_EQ(log.find(std::string(kSecret).substr(0, 10)), std::string::npos) << log;
}

TEST_F(PanelSimTest, ReadsTheOfferAgainAtEveryCheck) {
  Start();
  EXPECT_EQ(Data(Check(Identity()).body)["version"], "v2");

  WriteOffer("offer:\n  action: pinned\n  version: v1\n");
  std::map<std::string, std::string> pinned = Data(Check(Identity()).body);
  EXPECT_EQ(pinned["action"], "pinned");
  EXPECT_EQ(pinned["version"], "v1");
  EXPECT_EQ(pinned.count("download_url"), 0u);

  // A file caught half-edited: an error reply and a warning, not a crash or a stale answer.
  WriteOffer("offer:\n  version: [v3\n");
  // 500 here rather than the previous answer shows the file is read again on this check.
  EXPECT_EQ(Check(Identity()).status, 500);
  EXPECT_TRUE(sim_->WaitForLog("msg=\"answer file unreadable\""));

  WriteOffer("offer:\n  reply_code: 503\n  version: v2\n  file: kolvo-node-v2\n");
  Reply outage = Check(Identity());
  EXPECT_EQ(outage.status, 503);
  int ret = 1;
  // An offer with reply_code 503 answers with that status and ret 0 in the body.
  Data(outage.body, &ret);
  EXPECT_EQ(ret, 0);
}

TEST_F(PanelSimTest, AnswersNoneOnceTheNodeReportedTheOfferHealthy) {
  Start();
  const std::string status = std::string(kApi) + "42/updates/status";
  // Reports that are not a healthy verdict on the offered version change nothing.
  for (const char* body : {R"({"status":"restarting","version":"1.0","target_version":"v2"})",
                           R"({"status":"healthy","version":"v1","target_version":"v1"})"}) {
    ASSERT_EQ(Post(status, Identity(), body).status, 200);
    EXPECT_EQ(Data(Check(Identity()).body)["action"], "update") << body;
  }

  ASSERT_EQ(Post(status, Identity(), R"({"status":"healthy","version":"v2","target_version":"v2"})")
                .status,
            200);
  std::map<std::string, std::string> none = Data(Check(Identity()).body);
  EXPECT_EQ(none["action"], "none");
  EXPECT_EQ(none["version"], "v2");
  EXPECT_EQ(none.count("download_url"), 0u);
  EXPECT_TRUE(sim_->WaitForLog("answer=none version=v2 reason=\"node reported healthy on it\""))
      << sim_->Log();

  // A new release is offered at once.
  WriteFile(dir_.Join("releases/kolvo-node-v3"), "v3", 0755);
  // The healthy verdict was for v2, so an offer of v3 is an update again.
  WriteOffer("offer:\n  version: v3\n  file: kolvo-node-v3\n");
  std::map<std::string, std::string> update = Data(Check(Identity()).body);
  EXPECT_EQ(update["action"], "update");
  EXPECT_EQ(update["version"], "v3");
}

// A node that rolled back from the version it was healthy on no longer runs it: the release is
// offered again. A rollback from another version (a failed update to it) changes nothing.
TEST_F(PanelSimTest, OffersTheReleaseAgainOnceTheNodeRolledBackFromIt) {
  Start();
  const std::string status = std::string(kApi) + "42/updates/status";
  ASSERT_EQ(Post(status, Identity(), R"({"status":"healthy","version":"v2","target_version":"v2"})")
                .status,
            200);
  ASSERT_EQ(Data(Check(Identity()).body)["action"], "none");

  // Rolled back while on v2, but from a v3 update: the node still runs v2, so the answer stays
  // none.
  ASSERT_EQ(Post(status, Identity(),
                 R"({"status":"rolled_back","version":"v2","target_version":"v3",)"
                 R"("error":"health check timeout: context deadline exceeded"})")
                .status,
            200);
  EXPECT_EQ(Data(Check(Identity()).body)["action"], "none");

  // As the operator's `rollback` reports it: the updater's version, and the release it left.
  ASSERT_EQ(Post(status, Identity(),
                 R"({"status":"rolled_back","version":"1.0","target_version":"v2",)"
                 R"("error":"rolled back by the operator"})")
                .status,
            200);
  std::map<std::string, std::string> again = Data(Check(Identity()).body);
  EXPECT_EQ(again["action"], "update");
  EXPECT_EQ(again["version"], "v2");
}

// Release files are served with ranges as HTTP has them: 206 with the part and its
// Content-Range, 416 for a range past the end. The updater resumes a download from them.
TEST_F(PanelSimTest, ServesRangesOfReleaseFiles) {
  Start();
  // "#!/bin/sh\n" is 10 bytes, so bytes=10- starts at the second line, bytes=0-8 is the nine bytes
  // "#!/bin/sh" and bytes=-4 is the last four, " v2\n".
  const std::string size = std::to_string(std::string_view(kRelease).size());
  httplib::Client client("127.0.0.1", sim_->port());
  const struct {
    const char* range;  // empty: none
    int status;
    std::string content_range;
    std::string body;
  } kCases[] = {
      {"", 200, "", kRelease},
      {"bytes=10-", 206, "bytes 10-" + std::to_string(std::stoi(size) - 1) + "/" + size,
       std::string(kRelease).substr(10)},
      {"bytes=0-8", 206, "bytes 0-8/" + size, "#!/bin/sh"},
      {"bytes=-4", 206,
       "bytes " + std::to_string(std::stoi(size) - 4) + "-" + std::to_string(std::stoi(size) - 1) +
           "/" + size,
       " v2\n"},
      {"bytes=1000-", 416, "bytes */" + size, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    httplib::Headers headers;
    // An empty range string means the request carries no Range header.
    if (*c.range != '\0') headers.emplace("Range", c.range);
    auto res = client.Get("/releases/kolvo-node-v2", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_TRUE(sim_->WaitForLog("msg=\"release download\" file=kolvo-node-v2 status=206"));

  // The updater with the first bytes of the release on disk asks for the rest, and installs.
  const std::string config = WriteUpdaterConfig();
  std::string text = ReadFile(config);
  // 14 is the length of "  timeout: 5s\n", the line replaced here by itself plus the
  // download_resume line.
  text.replace(text.find("  timeout: 5s\n"), 14, "  timeout: 5s\n  download_resume: true\n");
  WriteFile(config, text);
  std::filesystem::create_directories(dir_.Join("var/releases"));
  // The first 10 bytes of the release stand on disk as a partial download, with the URL and digest
  // it belongs to beside it, and an empty validator.
  WriteFile(dir_.Join("var/releases/release.partial"), std::string(kRelease).substr(0, 10), 0600);
  WriteFile(dir_.Join("var/releases/release.partial.json"),
            "{\"url\":\"" + sim_->url() + "/releases/kolvo-node-v2\",\"sha256\":\"" +
                Sha256Hex(kRelease) + "\",\"validator\":\"\"}\n",
            0600);
  ProgramResult once = Updater("once", config);
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(ReadFile(dir_.Join("bin/kolvo-node")), kRelease);
}

TEST_F(PanelSimTest, ManifestCarriesTheDownload) {
  WriteOffer("offer:\n  version: v2\n  file: kolvo-node-v2\n  manifest: true\n");
  Start();
  std::map<std::string, std::string> check = Data(Check(Identity()).body);
  EXPECT_EQ(check["action"], "update");
  EXPECT_EQ(check.count("download_url"), 0u);
  const std::string manifest_path = std::string(kApi) + "42/updates/manifest";
  ASSERT_EQ(check["manifest_url"], sim_->url() + manifest_path);

  // Unlike release files, the manifest needs the node's identity.
  EXPECT_EQ(Get(manifest_path, {}).status, 401);
  int ret = 0;
  std::map<std::string, std::string> manifest = Data(Get(manifest_path, Identity()).body, &ret);
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(manifest["version"], "v2");
  EXPECT_EQ(manifest["download_url"], sim_->url() + "/releases/kolvo-node-v2");
  EXPECT_EQ(manifest["sha256"], Sha256Hex(kRelease));
}

// offer.signature_file is sent as the signature, in the check and in the manifest, and the
// updater with that key listed installs from it; a missing file is a panel refusal.
TEST_F(PanelSimTest, ServesTheSignature) {
  const testing::SshKey key = testing::MakeSshKey(dir_.Join("publisher"), "ed25519");
  // Signed with the "kolvo-node-release" namespace, which the updater must accept for the install
  // below to succeed.
  const std::string sig =
      testing::SshSign(key, dir_.Join("releases/kolvo-node-v2"), "kolvo-node-release");
  WriteFile(dir_.Join("releases/kolvo-node-v2.sig"), sig);
  WriteOffer("offer:\n  version: v2\n  file: kolvo-node-v2\n  signature_file: kolvo-node-v2.sig\n");
  Start();
  EXPECT_EQ(Data(Check(Identity()).body)["signature"], sig);

  const std::string signers = dir_.Join("allowed_signers");
  // Lists the publisher key as an allowed signer for the updater.
  WriteFile(signers, "releases@example.org " + key.public_line + "\n");
  const std::string config = WriteUpdaterConfig();
  // Appended after the rest of the configuration, so the security section follows the service
  // section.
  std::ofstream(config, std::ios::app) << "security:\n  allowed_signers: " << signers << "\n";
  ProgramResult once = Updater("once", config);
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(ReadFile(dir_.Join("bin/kolvo-node")), kRelease);

  WriteOffer(
      "offer:\n  version: v2\n  file: kolvo-node-v2\n  signature_file: kolvo-node-v2.sig\n"
      "  manifest: true\n");
  EXPECT_EQ(Data(Get(std::string(kApi) + "42/updates/manifest", Identity()).body)["signature"],
            sig);

  // Another version: the node has reported v2 healthy, so v2 is no longer offered to it.
  WriteOffer("offer:\n  version: v3\n  file: kolvo-node-v2\n  signature_file: absent.sig\n");
  int ret = 1;
  Data(Check(Identity()).body, &ret);
  EXPECT_EQ(ret, 0);
  EXPECT_TRUE(sim_->WaitForLog("msg=\"signature file unusable\" file=absent.sig"));
}

TEST_F(PanelSimTest, LogsEachStatusReportOnOneLine) {
  Start();
  Reply ok = Post(std::string(kApi) + "42/updates/status", Identity(),
                  R"({"status":"rolled_back","version":"1.0","target_version":"v3",)"
                  R"("error":"health check timeout: context deadline exceeded"})");
  EXPECT_EQ(ok.status, 200);
  int ret = 0;
  Data(ok.body, &ret);
  EXPECT_EQ(ret, 1);
  EXPECT_TRUE(sim_->WaitForLog(
      "level=INFO msg=\"status report\" node_id=42 status=rolled_back version=1.0 "
      "target_version=v3 error=\"health check timeout: context deadline exceeded\"\n"))
      << sim_->Log();

  // A JSON array and a truncated object are both refused with 400.
  EXPECT_EQ(Post(std::string(kApi) + "42/updates/status", Identity(), "[1,2]").status, 400);
  EXPECT_EQ(Post(std::string(kApi) + "42/updates/status", Identity(), "{").status, 400);
  EXPECT_TRUE(sim_->WaitForLog("msg=\"status report unreadable\""));
}

// The largest resident set the process has had, in KiB, from the kernel's own count.
long PeakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      break;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return value;
}

TEST_F(PanelSimTest, StreamsReleaseFilesWithoutHoldingThemInMemory) {
  // Random bytes, so a piece sent from the wrong offset changes the digest.
  constexpr size_t kSize = 64 << 20;
  std::string release(kSize, '\0');
  // A fixed seed gives the same bytes on every run.
  std::mt19937_64 random(14);
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    const uint64_t word = random();
    std::memcpy(release.data() + i, &word, 8);
  }
  WriteFile(dir_.Join("releases/big"), release);
  const std::string want = Sha256Hex(release);
  // Frees the test's own copy; only the digest is kept to compare with.
  release.clear();
  release.shrink_to_fit();
  Start();
  // One download first, so whatever the server sets up on its first request is in the baseline.
  ASSERT_EQ(Get("/releases/kolvo-node-v2", {}).status, 200);
  const long before = PeakResidentKiB(sim_->pid());
  ASSERT_GT(before, 0);

  constexpr int kDownloads = 4;
  std::vector<std::string> digests(kDownloads);
  std::vector<int> statuses(kDownloads);
  std::vector<std::thread> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    // Each thread writes only its own slot in statuses and digests, so no locking is needed.
    downloads.emplace_back([&, i] {
      Result<Sha256> digest = Sha256::New();
      if (!digest) return;
      httplib::Client client("127.0.0.1", sim_->port());
      // Each piece is hashed as it arrives; a failed Update returns false, which ends the
      // download.
      auto res = client.Get("/releases/big", [&](const char* data, size_t n) {
        return digest->Update(std::span<const char>(data, n)).has_value();
      });
      // Without a response the status is the negated error code, so it cannot equal 200.
      statuses[i] = res ? res->status : -static_cast<int>(res.error());  // < 0: no response
      Result<std::string> hex = digest->HexDigest();
      // A failed digest puts its error message in place of the hex, which then shows in the
      // comparison.
      digests[i] = hex ? *hex : hex.error().message();
    });
  }
  for (std::thread& t : downloads)
    t.join();
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_EQ(statuses[i], 200) << i << "\n" << sim_->Log();
    EXPECT_EQ(digests[i], want) << i;
  }
  // Holding the file per request would add at least its 64 MiB; a quarter of that leaves room
  // for the sanitizers' own bookkeeping.
  const long grown = PeakResidentKiB(sim_->pid()) - before;
  // 16 * 1024 KiB is 16 MiB, a quarter of the 64 MiB file.
  EXPECT_LT(grown, 16 * 1024) << "peak resident set grew by " << grown << " KiB";
}

TEST_F(PanelSimTest, RefusesOversizedOrDeeplyNestedReportsAndKeepsServing) {
  Start();
  const std::string path = std::string(kApi) + "42/updates/status";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // A million bytes is refused as too large with 413; 60,000 brackets, open or open and closed,
  // are refused with 400; a deep array as a field's value inside an object is still answered with
  // 200.
  const Case cases[] = {
      {"a million [", std::string(1'000'000, '['), 413},
      {"nested as deep as the size limit lets", std::string(60'000, '['), 400},
      {"a deep array closed again", std::string(30'000, '[') + std::string(30'000, ']'), 400},
      {"an object deep inside an object",
       std::string("{\"status\":") + std::string(20'000, '[') + std::string(20'000, ']') + "}",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(path, Identity(), c.body).status, c.status);
    // After each report the check endpoint must still answer, showing the simulator kept serving.
    EXPECT_EQ(Check(Identity()).status, 200) << sim_->Log();
  }
  // Exit status 0 shows the simulator survived every case.
  EXPECT_EQ(sim_->Stop(), 0) << sim_->Log();
}

// The real updater against the simulator: a whole update cycle, every stage reported, the
// secret nowhere in either program's output.
class PanelSimUpdateTest : public PanelSimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PanelSimUpdateTest, UpdaterInstallsFromIt) {
  // With the parameter true the offer goes through a manifest; otherwise the check carries the
  // download itself.
  if (GetParam()) WriteOffer("offer:\n  version: v2\n  file: kolvo-node-v2\n  manifest: true\n");
  Start();
  const std::string config = WriteUpdaterConfig();
  ProgramResult once = Updater("once", config);
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_NE(once.out.find("msg=\"kolvo-node update installed\" version=v2"), std::string::npos)
      << once.out;
  EXPECT_EQ(ReadFile(dir_.Join("bin/kolvo-node")), kRelease);
  // The next poll names the same updater version, but the panel heard "healthy v2": nothing is
  // downloaded or installed again.
  ProgramResult again = Updater("once", config);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // The second run prints nothing, as there is nothing to install.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(sim_->Stop(), 0);
  // Six reports in order: the five stages of the first run, then no_update from the second.
  EXPECT_EQ(Reported("status"), (std::vector<std::string>{"downloading", "verifying", "installing",
                                                          "restarting", "healthy", "no_update"}));
  EXPECT_EQ(Reported("target_version"), std::vector<std::string>(6, "v2"));
  size_t downloads = 0;
  // The log is read again on each pass; ++at moves past the match so the next search finds the
  // following one.
  for (size_t at = 0; (at = sim_->Log().find("msg=\"release download\"", at)) != std::string::npos;
       ++at) {
    ++downloads;
  }
  // Exactly one release download, from the first run.
  EXPECT_EQ(downloads, 1u) << sim_->Log();
  EXPECT_EQ(sim_->Log().find(kSecret), std::string::npos);
  EXPECT_EQ(once.out.find(kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Offers, PanelSimUpdateTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& offer) {
                           // Names the two instances after how the offer reaches the updater.
                           return offer.param ? "ThroughManifest" : "DirectDownload";
                         });

TEST_F(PanelSimTest, MissingReleaseIsAPanelRefusal) {
  WriteOffer("offer:\n  version: v9\n  file: kolvo-node-v9\n");
  Start();
  ProgramResult check = Updater("check", WriteUpdaterConfig());
  // Exit code 1 with a message naming the missing file, which the updater takes from the panel's
  // refusal.
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.err,
            "kolvo-node-updater: panel update check rejected: release file unusable: "
            "kolvo-node-v9\n");
  EXPECT_TRUE(sim_->WaitForLog("msg=\"release file unusable\" file=kolvo-node-v9"));
}

TEST_F(PanelSimTest, RefusesToStartWithBadSettings) {
  struct Case {
    const char* name;
    std::string settings;
    std::map<std::string, std::string> env;
    std::string want_err;
  };
  const std::string ok_head = "listen: 127.0.0.1:0\nnode_id: 42\nreleases_dir: releases\n";
  const std::map<std::string, std::string> secret{{"KOLVO_NODE_SECRET", kSecret}};
  const Case cases[] = {
      {"no secret in the environment",
       ok_head + "offer:\n  action: none\n",
       {},
       "environment variable KOLVO_NODE_SECRET is empty: it must hold the node's secret"},
      {"secret variable of another name",
       ok_head + "node_secret_env: MY_SECRET\noffer:\n  action: none\n", secret,
       "environment variable MY_SECRET is empty"},
      {"misspelt key", ok_head + "offer:\n  verison: v2\n", secret,
       "line 5: offer.verison: unknown key"},
      {"quoted node id", "node_id: \"42\"\n", secret, "line 1: node_id: expected an integer"},
      {"node id missing", "offer:\n  action: none\n", secret, "node_id must be > 0"},
      {"update without a file", ok_head + "offer:\n  version: v2\n", secret,
       "offer.file is required for an update"},
      {"file with a path", ok_head + "offer:\n  version: v2\n  file: ../x\n", secret,
       "offer.file must be a file name in releases_dir"},
      {"bad reply code", ok_head + "offer:\n  action: none\n  reply_code: 42\n", secret,
       "offer.reply_code must be an HTTP status"},
      {"bad listen address", "listen: 8480\nnode_id: 42\noffer:\n  action: none\n", secret,
       "listen: expected host:port"},
      {"no releases directory",
       "listen: 127.0.0.1:0\nnode_id: 42\nreleases_dir: nowhere\noffer:\n  action: none\n", secret,
       "nowhere: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_.Join("bad.yaml"), c.settings);
    ProgramOptions options;
    options.env = c.env;
    // The secret is removed from the inherited environment, so only a case's own env can supply
    // it.
    options.unset_env = {"KOLVO_NODE_SECRET"};
    ProgramResult r = RunProgram({KOLVO_PANEL_SIM_BIN, "-c", dir_.Join("bad.yaml")}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
  }
  // No arguments exits with 2, while --help exits with 0.
  EXPECT_EQ(RunProgram({KOLVO_PANEL_SIM_BIN}).exit_code, 2);
  EXPECT_EQ(RunProgram({KOLVO_PANEL_SIM_BIN, "--help"}).exit_code, 0);
}

TEST_F(PanelSimTest, StopsInOrderOnSigterm) {
  Start();
  EXPECT_EQ(sim_->Stop(), 0);
  // The stop message is the last thing logged.
  EXPECT_TRUE(sim_->Log().ends_with("msg=\"panel stopped\"\n")) << sim_->Log();
  // Status 0 is the Reply for no response at all.
  EXPECT_EQ(Check(Identity()).status, 0);  // nothing listens any more
}

#else

// Stands in for the suite when the simulator is not built, so the run reports it as skipped.
TEST(PanelSimTest, BuiltWithoutTools) {
  GTEST_SKIP() << "kolvo-panel-sim is built only with KOLVO_TOOLS=ON";
}

#endif

}  // namespace
}  // namespace kolvo::testing
