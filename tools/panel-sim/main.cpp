// kolvo-panel-sim: a local stand-in for the panel, for demos and for trying an updater
// configuration before it meets the real panel.
//
//   kolvo-panel-sim -c panel-sim.yaml
//
// Serves the update check, status reports, a manifest and release files; prints one log line per
// check, report and download. Ends with status 0 on SIGINT or SIGTERM, 1 when it cannot start,
// 2 on a usage error.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "panel.h"
#include "sim_config.h"
#include "sim_log.h"

namespace {

constexpr const char* kUsage =
    "usage: kolvo-panel-sim -c FILE\n"
    "  -c FILE  the simulator's settings (listen, node_id, releases_dir, offer ...)\n"
    "The node secret is read from the environment variable named by node_secret_env\n"
    "(KOLVO_NODE_SECRET by default).\n";

int Die(const std::string& message) {
  std::fprintf(stderr, "kolvo-panel-sim: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using kolvo::panelsim::SimConfig;
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (config_path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  kolvo::Result<SimConfig> config = kolvo::panelsim::LoadSimConfig(config_path);
  if (!config) return Die(config.error().message());
  const char* secret = std::getenv(config->node_secret_env.c_str());
  if (secret == nullptr || *secret == '\0') {
    return Die("environment variable " + config->node_secret_env +
               " is empty: it must hold the node's secret");
  }

  // Signals go to the watcher thread only, so the server is stopped in order; every thread the
  // server starts inherits this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kolvo::panelsim::SimLog log;
  kolvo::panelsim::Panel panel(config_path, *config, secret, log);
  kolvo::Result<int> port = panel.Bind();
  if (!port) return Die(port.error().message());
  log.Info("panel listening", {{"url", panel.ListenURL()},
                               {"node_id", std::to_string(config->node_id)},
                               {"releases_dir", config->releases_dir}});

  // A signal may come before the accept loop runs, when Stop() would have nothing to stop yet:
  // keep asking until the loop has ended.
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    while (!finished.load()) {
      panel.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const bool served = panel.Serve();
  finished.store(true);
  pthread_kill(watcher.native_handle(), SIGTERM);  // wakes the watcher if no signal came
  watcher.join();
  if (!served) return Die("the server stopped unexpectedly");
  log.Info("panel stopped", {});
  return 0;
}
