// A local panel and release server for the service-loop benchmarks (scripts/soak, scripts/bench).
// It follows a plan of check answers, counts the updater's cycles, and can hold a reply so that
// the calling script samples the updater at a known point of its loop:
//
//   bench_panel --plan MODE:COUNT[,MODE:COUNT...] [--hold N[,N...]] [--node-id ID] [--reports]
//               [--release URL --sha256 HEX]
//
// Modes, for the checks of the updater (User-Agent "kolvo-node-updater"), in plan order; the last
// mode goes on after its count:
//   none    action "none": the cycle reports no_update
//   fail    action "update" whose release answers 404: the cycle reports failed
//   stall   action "update" whose release sends its headers and 1 MiB of a 64 MiB body, then
//           waits (for a line on standard input) and drops the connection
//   update  action "update" of the release at --release with the digest --sha256 (served by
//           another server, such as nginx)
// Any other client (curl) gets the "none" answer and is not counted.
//
// Standard output, one event a line:
//   listening PORT
//   hold N          check N waits for a line on standard input before it is answered
//   stalled N       release download N has sent part of its body and waits for a line
//   report N STATUS status report N (only with --reports)
//   summary checks=N reports=N no_update=N failed=N other=N downloads=N
// End of standard input releases every wait, stops the server and prints the summary.

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kUpdaterAgent = "kolvo-node-updater";
constexpr size_t kStallTotal = 64u << 20;
constexpr size_t kStallSent = 1u << 20;

enum class Mode { kNone, kFail, kStall, kUpdate };

struct Step {
  Mode mode;
  int64_t count;
};

struct Options {
  int64_t node_id = 1;
  std::vector<Step> plan;
  std::set<int64_t> holds;
  bool reports = false;
  std::string release_url;
  std::string release_sha256;
};

int Usage() {
  std::fputs(
      "usage: bench_panel --plan MODE:COUNT[,MODE:COUNT...] [--hold N[,N...]] [--node-id ID] "
      "[--reports]\n"
      "       [--release URL --sha256 HEX]\n"
      "       MODE is none, fail, stall or update\n",
      stderr);
  return 2;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool ParseCount(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reports") {
      options.reports = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--release") {
      options.release_url = value;
    } else if (arg == "--sha256") {
      options.release_sha256 = value;
    } else if (arg == "--node-id") {
      if (!ParseCount(value, options.node_id)) return false;
    } else if (arg == "--plan") {
      for (const std::string& item : SplitCommas(value)) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        const std::string word = item.substr(0, colon);
        Step step{Mode::kNone, 0};
        if (word == "fail") {
          step.mode = Mode::kFail;
        } else if (word == "stall") {
          step.mode = Mode::kStall;
        } else if (word == "update") {
          step.mode = Mode::kUpdate;
        } else if (word != "none") {
          return false;
        }
        if (!ParseCount(item.substr(colon + 1), step.count)) return false;
        options.plan.push_back(step);
      }
    } else if (arg == "--hold") {
      for (const std::string& item : SplitCommas(value)) {
        int64_t n = 0;
        if (!ParseCount(item, n)) return false;
        options.holds.insert(n);
      }
    } else {
      return false;
    }
  }
  for (const Step& step : options.plan) {
    if (step.mode == Mode::kUpdate && options.release_url.empty()) return false;
  }
  return !options.plan.empty();
}

class BenchPanel {
 public:
  explicit BenchPanel(Options options) : options_(std::move(options)) {}

  int Run() {
    // A real panel keeps connections open for many requests; the library's default of five
    // would add a connect to every other cycle.
    server_.set_keep_alive_max_count(1 << 30);
    // The library writes a reply's headers and body separately: with Nagle's algorithm the body
    // waits for the client's delayed acknowledgement, 40 ms a reply. Accepted connections take
    // the option from the listening socket, so it is set before binding.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      std::fputs("bench_panel: cannot bind 127.0.0.1\n", stderr);
      return 1;
    }
    Route();
    std::thread serving([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Emit("listening " + std::to_string(port_));

    // Each line on standard input releases one wait, in order; the end of input releases all.
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(mu_);
      ++released_;
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      input_closed_ = true;
      cv_.notify_all();
    }
    server_.stop();
    serving.join();
    std::lock_guard lock(mu_);
    Emit("summary checks=" + std::to_string(checks_) + " reports=" + std::to_string(reports_) +
         " no_update=" + std::to_string(by_status_["no_update"]) +
         " failed=" + std::to_string(by_status_["failed"]) +
         " other=" + std::to_string(reports_ - by_status_["no_update"] - by_status_["failed"]) +
         " downloads=" + std::to_string(downloads_));
    return 0;
  }

 private:
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Mode ModeOf(int64_t check) const {
    int64_t end = 0;
    for (const Step& step : options_.plan) {
      end += step.count;
      if (check <= end) return step.mode;
    }
    return options_.plan.back().mode;
  }

  std::string CheckReply(Mode mode) const {
    if (mode == Mode::kNone) return R"({"ret":1,"msg":"ok","data":{"action":"none"}})";
    if (mode == Mode::kUpdate) {
      return R"({"ret":1,"msg":"ok","data":{"action":"update","version":"9.9.9-bench",)"
             R"("download_url":")" +
             options_.release_url + R"(","sha256":")" + options_.release_sha256 + R"("}})";
    }
    const std::string path = mode == Mode::kFail ? "/releases/missing" : "/releases/stall";
    return R"({"ret":1,"msg":"ok","data":{"action":"update","version":"9.9.9-bench",)"
           R"("download_url":")" +
           Base() + path + R"(","sha256":")" + std::string(64, '0') + R"("}})";
  }

  void Emit(const std::string& event) {
    std::lock_guard lock(out_mu_);
    std::fputs((event + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  // Blocks until the next unused line of standard input (or its end).
  void WaitForLine(std::unique_lock<std::mutex>& lock) {
    const int64_t ticket = ++waits_;
    cv_.wait(lock, [&] { return input_closed_ || released_ >= ticket; });
  }

  void Route() {
    const std::string base =
        "/kolvo-node/api/v1/nodes/" + std::to_string(options_.node_id) + "/updates";
    server_.Get(base + "/check", [this](const httplib::Request& req, httplib::Response& res) {
      Mode mode = Mode::kNone;
      if (req.get_header_value("User-Agent") == kUpdaterAgent) {
        std::unique_lock lock(mu_);
        const int64_t n = ++checks_;
        mode = ModeOf(n);
        if (options_.holds.contains(n)) {
          Emit("hold " + std::to_string(n));
          WaitForLine(lock);
        }
      }
      res.set_content(CheckReply(mode), "application/json");
    });
    server_.Post(base + "/status", [this](const httplib::Request& req, httplib::Response& res) {
      // The body is {"status":"WORD",...}: the word is all the summary needs.
      std::string status = "?";
      const std::string key = R"("status":")";
      if (const size_t at = req.body.find(key); at != std::string::npos) {
        const size_t start = at + key.size();
        status = req.body.substr(start, req.body.find('"', start) - start);
      }
      int64_t n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++reports_;
        ++by_status_[status];
      }
      if (options_.reports) Emit("report " + std::to_string(n) + " " + status);
      res.set_content(R"({"ret":1,"msg":"ok"})", "application/json");
    });
    server_.Get("/releases/missing", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++downloads_;
      res.status = 404;
    });
    server_.Get("/releases/stall", [this](const httplib::Request&, httplib::Response& res) {
      int64_t n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++downloads_;
      }
      res.set_content_provider(kStallTotal, "application/octet-stream",
                               [this, n](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 const std::string chunk(64 << 10, 'k');
                                 for (size_t sent = 0; sent < kStallSent; sent += chunk.size()) {
                                   if (!sink.write(chunk.data(), chunk.size())) return false;
                                 }
                                 std::unique_lock lock(mu_);
                                 Emit("stalled " + std::to_string(n));
                                 WaitForLine(lock);
                                 return false;  // drops the connection with the body unfinished
                               });
    });
  }

  Options options_;
  httplib::Server server_;
  int port_ = 0;
  std::mutex out_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t released_ = 0;
  int64_t waits_ = 0;
  bool input_closed_ = false;
  int64_t checks_ = 0;
  int64_t reports_ = 0;
  int64_t downloads_ = 0;
  std::map<std::string, int64_t> by_status_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return Usage();
  return BenchPanel(std::move(options)).Run();
}
