// A stand-in for the managed node service in end-to-end tests.
//
//   kolvo-test-node --version V --port N [--health-status CODE] [--pid-file F] [--pids-log F]
//
// Serves GET /health on 127.0.0.1:N with the status CODE (200 by default) and the body V, so a
// test can tell which release is running. After binding it writes its pid to --pid-file (by a
// rename, so readers never see half a number) and appends it to --pids-log, which tests use to
// kill every node they ever started. On SIGTERM or SIGINT it stops serving, closes the port and
// only then removes its pid file: a restart script that waits for the file to vanish knows the
// port is free and no stale answer can come from the old process.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct Options {
  std::string version = "unknown";
  int port = 0;
  int health_status = 200;
  std::string pid_file;
  std::string pids_log;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--version") {
      o.version = value;
    } else if (arg == "--port") {
      o.port = std::atoi(value.c_str());
    } else if (arg == "--health-status") {
      o.health_status = std::atoi(value.c_str());
    } else if (arg == "--pid-file") {
      o.pid_file = value;
    } else if (arg == "--pids-log") {
      o.pids_log = value;
    } else {
      return false;
    }
  }
  return o.port > 0;
}

bool WritePidFile(const std::string& path) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << getpid() << "\n";
    if (!out.good()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: kolvo-test-node --version V --port N [--health-status CODE] "
                 "[--pid-file F] [--pids-log F]\n");
    return 2;
  }

  // Signals are taken by a watcher thread only, so the server can be stopped in order.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  server.set_keep_alive_max_count(1);  // no idle connections to delay a stop
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = options.health_status;
    res.set_content(options.version, "text/plain");
  });

  // The previous node may still be closing its socket when this one starts.
  bool bound = false;
  for (int attempt = 0; attempt < 500 && !bound; ++attempt) {
    bound = server.bind_to_port("127.0.0.1", options.port);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!bound) {
    std::fprintf(stderr, "kolvo-test-node: cannot bind 127.0.0.1:%d\n", options.port);
    return 1;
  }
  if (!options.pids_log.empty()) {
    std::ofstream log(options.pids_log, std::ios::app);
    log << getpid() << "\n";
  }
  if (!options.pid_file.empty() && !WritePidFile(options.pid_file)) {
    std::fprintf(stderr, "kolvo-test-node: cannot write %s\n", options.pid_file.c_str());
    return 1;
  }

  // A signal may come before the accept loop runs, when stop() would have nothing to stop yet:
  // keep asking until the loop has ended.
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    while (!finished.load()) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  server.listen_after_bind();
  finished.store(true);
  kill(getpid(), SIGTERM);  // wakes the watcher if the loop ended on its own; blocked, so harmless
  watcher.join();
  if (!options.pid_file.empty()) std::remove(options.pid_file.c_str());
  std::printf("kolvo-test-node %s stopped\n", options.version.c_str());
  return 0;
}
