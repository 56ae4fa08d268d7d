#pragma once
// The host the cycle's unit tests run a Runner on: a test panel, a release server, an installed
// binary, a restart script and the configuration that ties them together. Each test file derives
// its fixture from this one and adds only what is its own.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "buildinfo/info.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_panel.h"
#include "updater/cycle/runner.h"

namespace kolvo::updater {

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    using kolvo::testing::WriteFile;
    current_ = buildinfo::Current().version;
    binary_ = dir_.Join("kolvo-node");
    WriteFile(binary_, kOld, 0755);
    // Fails with "boom" while dir/fail-restart exists; dir/fail-restart-once fails one call. A
    // call that does not fail takes 1.5 s while dir/slow-restart exists, and says in
    // restarts-done.log that it got to its end.
    WriteFile(dir_.Join("restart.sh"),
              "#!/bin/sh\n"
              "echo run >>'" +
                  dir_.Join("restarts.log") + "'\ncat '" + binary_ + "' >>'" +
                  dir_.Join("restarted-binaries.log") +
                  "'\n"
                  "if [ -f '" +
                  dir_.Join("fail-restart-once") + "' ]; then rm '" +
                  dir_.Join("fail-restart-once") +
                  "'; echo boom; exit 3; fi\n"
                  "if [ -f '" +
                  dir_.Join("fail-restart") + "' ]; then echo boom; exit 3; fi\n" + "if [ -f '" +
                  dir_.Join("slow-restart") + "' ]; then sleep 1.5; fi\n" + "echo done >>'" +
                  dir_.Join("restarts-done.log") + "'\n",
              0755);
    cfg_.panel.api_base = panel_.URL();
    cfg_.panel.timeout = "5s";
    cfg_.node.node_id = 7;
    cfg_.node.node_secret = "secret";
    cfg_.paths.current_binary = binary_;
    cfg_.paths.work_dir = dir_.Join("releases");
    cfg_.paths.state_dir = dir_.Join("releases.state");
    cfg_.paths.backup_dir = dir_.Join("backups");
    cfg_.service.restart_command = {dir_.Join("restart.sh")};
    cfg_.service.rollback_on_failure = true;
    cfg_.security.require_sha256 = true;
  }

  // The panel offers v2 (kNew) from the release server, with its SHA-256; `extra` goes into the
  // action as it is (",\"rollback_on_failure\":false").
  void OfferUpdate(const std::string& extra = "") {
    const std::string url = releases_.Add("/v2", kNew);
    panel_.SetCheckReply(R"({"ret":1,"data":{"action":"update","version":"v2","download_url":")" +
                         url + R"(","sha256":")" + kolvo::testing::Sha256Hex(kNew) + "\"" + extra +
                         "}}");
  }

  // The state directory as a cycle opens it, created when missing.
  StateDir OpenState() const {
    Result<StateDir> state = StateDir::Open(cfg_.paths.state_dir);
    EXPECT_TRUE(state) << state.error().message();
    return state ? std::move(*state) : StateDir();
  }

  // The old binary installed, and no backup, download or record of an earlier case.
  void FreshHost() {
    kolvo::testing::WriteFile(binary_, kOld, 0755);
    std::filesystem::remove_all(cfg_.paths.backup_dir);
    std::filesystem::remove_all(cfg_.paths.work_dir);
    std::filesystem::remove_all(cfg_.paths.state_dir);
  }

  // One cycle of a Runner made for it.
  Status Run() {
    Runner runner(log_.logger(), cfg_);
    return runner.RunOnce(Context::Background());
  }

  static constexpr const char* kOld = "old node binary\n";
  static constexpr const char* kNew = "new node binary\n";
  kolvo::testing::TempDir dir_;
  kolvo::testing::TestPanel panel_{7};
  kolvo::testing::ReleaseServer releases_;
  kolvo::testing::LogCapture log_;
  Config cfg_;
  std::string current_;
  std::string binary_;
};

}  // namespace kolvo::updater
