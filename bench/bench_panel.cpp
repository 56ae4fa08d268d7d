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
//   serve   action "update" of a 1 MiB release that the panel serves itself (/releases/served,
//           the same bytes in every run), with its right digest: a cycle downloads and
//           verifies it, then installs it or, when something holds the install back, keeps it
// Any other client (curl) gets the "none" answer and is not counted.
//
// Standard output, one event a line:
//   listening PORT
//   hold N          check N waits for a line on standard input before it is answered
//   stalled N       release download N has sent part of its body and waits for a line
//   report N STATUS status report N (only with --reports)
//   summary checks=N reports=N no_update=N failed=N other=N downloads=N [served=N]
//                   served (with a serve phase): how many downloads of the served release
//                   began; they count among the downloads as well
// End of standard input releases every wait, stops the server and prints the summary.
//
// With --relay it is instead a TCP relay in front of a release server, which breaks the
// connections it is told to:
//
//   bench_panel --relay UPSTREAM_PORT --cut-body BYTES
//
// Every connection to it is relayed to 127.0.0.1:UPSTREAM_PORT. Each line on standard input arms
// one cut: the next connection accepted gets the status line and headers of its response and
// BYTES bytes of the body, and once the client has acknowledged them both sides are reset. The
// other connections are relayed whole. Standard output:
//   listening PORT
//   armed N         N cuts have been asked for so far
//   connection N HOW bytes=B body=BB
//                   connection N has ended, HOW: cut, whole (both sides ended in order), broken
//                   (one side reset, or the relay stopped) or refused (by the upstream); B bytes
//                   reached the client, BB of them after the first response's headers
//   summary connections=N cuts=N body=BB
// End of standard input breaks the connections still open and prints the summary.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kUpdaterAgent = "kolvo-node-updater";
constexpr size_t kStallTotal = 64u << 20;
constexpr size_t kStallSent = 1u << 20;
constexpr size_t kServedSize = 1u << 20;

enum class Mode { kNone, kFail, kStall, kUpdate, kServe };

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
  int64_t relay_port = 0;  // with --relay: the upstream port
  uint64_t cut_body = 0;
};

int Usage() {
  std::fputs(
      "usage: bench_panel --plan MODE:COUNT[,MODE:COUNT...] [--hold N[,N...]] [--node-id ID] "
      "[--reports]\n"
      "       [--release URL --sha256 HEX]\n"
      "       bench_panel --relay UPSTREAM_PORT --cut-body BYTES\n"
      "       MODE is none, fail, stall, update or serve\n",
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
    } else if (arg == "--relay") {
      if (!ParseCount(value, options.relay_port) || options.relay_port > 65535) return false;
    } else if (arg == "--cut-body") {
      int64_t bytes = 0;
      if (!ParseCount(value, bytes)) return false;
      options.cut_body = static_cast<uint64_t>(bytes);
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
        } else if (word == "serve") {
          step.mode = Mode::kServe;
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
  if (options.relay_port > 0) return options.plan.empty();
  for (const Step& step : options.plan) {
    if (step.mode == Mode::kUpdate && options.release_url.empty()) return false;
  }
  return !options.plan.empty();
}

// A descriptor that is closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes a socket so that its peer gets a reset rather than an orderly end.
  void Reset() {
    if (fd_ < 0) return;
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    Close();
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The bytes going one way through a connection: read into the buffer when it is empty, written
// on until it is empty again.
struct Flow {
  static constexpr size_t kSize = 64 * 1024;
  std::vector<char> buffer = std::vector<char>(kSize);
  size_t begin = 0;
  size_t end = 0;
  bool ended = false;    // the sending side has finished
  bool shut = false;     // and the receiving side was told so
  uint64_t read = 0;     // bytes read from the sending side
  uint64_t written = 0;  // bytes written to the receiving side

  bool Pending() const { return begin < end; }
  // false when the connection broke.
  bool Read(int from) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      begin = 0;
      end = static_cast<size_t>(n);
      read += static_cast<uint64_t>(n);
    } else if (n == 0) {
      ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    return true;
  }
  bool Write(int to) {
    const ssize_t n = ::send(to, buffer.data() + begin, end - begin, MSG_NOSIGNAL);
    if (n > 0) {
      begin += static_cast<size_t>(n);
      written += static_cast<uint64_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    return true;
  }
  void ShutWhenDone(int to) {
    if (ended && !Pending() && !shut) {
      ::shutdown(to, SHUT_WR);
      shut = true;
    }
  }
};

// Where the body of the first response starts in the bytes from the server: just after the first
// empty line.
class HeaderEnd {
 public:
  void Scan(const char* data, size_t n, uint64_t offset) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (size_t i = 0; i < n && !at_; ++i) {
      matched_ = data[i] == kEnd[matched_] ? matched_ + 1 : (data[i] == '\r' ? 1 : 0);
      if (matched_ == kEnd.size()) at_ = offset + i + 1;
    }
  }
  const std::optional<uint64_t>& at() const { return at_; }

 private:
  size_t matched_ = 0;
  std::optional<uint64_t> at_;
};

class CuttingRelay {
 public:
  CuttingRelay(int upstream_port, uint64_t cut_body)
      : upstream_port_(upstream_port), cut_body_(cut_body) {}

  int Run() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (!listener_.ok() || !stop_.ok() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "bench_panel: the relay cannot listen: %s\n", std::strerror(errno));
      return 1;
    }
    std::thread acceptor([this] { AcceptLoop(); });
    Emit("listening " + std::to_string(ntohs(addr.sin_port)));

    std::string line;
    while (std::getline(std::cin, line)) {
      int64_t armed = 0;
      {
        std::lock_guard lock(mu_);
        ++cuts_left_;
        armed = ++armed_;
      }
      Emit("armed " + std::to_string(armed));
    }
    // The eventfd stays readable: every thread's poll sees it.
    const uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    acceptor.join();
    for (std::thread& relay : relays_)
      relay.join();
    std::lock_guard lock(mu_);
    Emit("summary connections=" + std::to_string(accepted_) + " cuts=" + std::to_string(cuts_) +
         " body=" + std::to_string(body_));
    return 0;
  }

 private:
  void Emit(const std::string& event) {
    std::lock_guard lock(out_mu_);
    std::fputs((event + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR
      if (fds[1].revents != 0) return;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.ok()) continue;
      int64_t n = 0;
      bool cut = false;
      {
        std::lock_guard lock(mu_);
        n = ++accepted_;
        if (cuts_left_ > 0) {
          --cuts_left_;
          cut = true;
        }
      }
      relays_.emplace_back(&CuttingRelay::Relay, this, std::move(client), n, cut);
    }
  }

  void Relay(Fd client, int64_t n, bool cut) {
    Fd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = Loopback(upstream_port_);
    if (!upstream.ok() ||
        ::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      client.Reset();  // as if the server had refused it
      Ended(n, "refused", 0, 0);
      return;
    }
    SetNonBlocking(client.get());
    SetNonBlocking(upstream.get());
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(upstream.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    Flow up;    // client to upstream
    Flow down;  // upstream to client
    HeaderEnd header_end;
    const auto body_written = [&] {
      const uint64_t at = header_end.at().value_or(down.written);
      return down.written > at ? down.written - at : 0;
    };
    for (;;) {
      if (cut && header_end.at() && body_written() >= cut_body_) {
        // A reset drops what is still queued: wait until the client has acknowledged every byte
        // it is owed (at most ten seconds).
        for (int i = 0; i < 10000; ++i) {
          int queued = 0;
          if (::ioctl(client.get(), SIOCOUTQ, &queued) != 0 || queued == 0) break;
          pollfd stop{stop_.get(), POLLIN, 0};
          if (::poll(&stop, 1, 1) > 0) break;
        }
        client.Reset();
        upstream.Reset();
        Ended(n, "cut", down.written, body_written());
        return;
      }
      up.ShutWhenDone(upstream.get());
      down.ShutWhenDone(client.get());
      if (up.shut && down.shut) break;  // both ends are over

      const short client_events = static_cast<short>((down.Pending() ? POLLOUT : 0) |
                                                     (!up.Pending() && !up.ended ? POLLIN : 0));
      const short upstream_events = static_cast<short>(
          (up.Pending() ? POLLOUT : 0) | (!down.Pending() && !down.ended ? POLLIN : 0));
      // A side with nothing to wait for stays out of the poll, or its hang-up would wake it at
      // once.
      pollfd fds[3] = {{client_events != 0 ? client.get() : -1, client_events, 0},
                       {upstream_events != 0 ? upstream.get() : -1, upstream_events, 0},
                       {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;  // EINTR
      bool broken = fds[2].revents != 0;
      if (!broken && fds[0].revents != 0) {
        if (client_events & POLLOUT) broken = !down.Write(client.get());
        if (!broken && (client_events & POLLIN)) broken = !up.Read(client.get());
      }
      if (!broken && fds[1].revents != 0) {
        if (upstream_events & POLLOUT) broken = !up.Write(upstream.get());
        if (!broken && (upstream_events & POLLIN)) {
          const uint64_t offset = down.read;
          broken = !down.Read(upstream.get());
          if (down.read > offset) header_end.Scan(down.buffer.data(), down.end, offset);
          // Nothing beyond the cut reaches the client.
          if (cut && header_end.at()) {
            const uint64_t limit = *header_end.at() + cut_body_;
            if (down.read > limit) down.end -= static_cast<size_t>(down.read - limit);
          }
        }
      }
      if (broken) {
        // Stopping, or one side broke: the other side gets a reset too.
        client.Reset();
        upstream.Reset();
        Ended(n, "broken", down.written, body_written());
        return;
      }
    }
    Ended(n, "whole", down.written, body_written());
  }

  void Ended(int64_t n, const char* how, uint64_t bytes, uint64_t body) {
    {
      std::lock_guard lock(mu_);
      body_ += body;
      if (std::string_view(how) == "cut") ++cuts_;
    }
    Emit("connection " + std::to_string(n) + " " + how + " bytes=" + std::to_string(bytes) +
         " body=" + std::to_string(body));
  }

  const int upstream_port_;
  const uint64_t cut_body_;
  Fd listener_;
  Fd stop_;  // an eventfd, readable once the relay stops
  std::mutex out_mu_;
  std::mutex mu_;
  int64_t armed_ = 0;
  int64_t cuts_left_ = 0;
  int64_t accepted_ = 0;
  int64_t cuts_ = 0;
  uint64_t body_ = 0;
  std::vector<std::thread> relays_;  // only the acceptor touches it until it is joined
};

// Bytes that look like a binary (no runs a transfer could shorten), the same in every run.
std::string ServedRelease() {
  std::string bytes(kServedSize, '\0');
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool PlanServes(const Options& options) {
  return std::ranges::any_of(options.plan,
                             [](const Step& step) { return step.mode == Mode::kServe; });
}

class BenchPanel {
 public:
  explicit BenchPanel(Options options) : options_(std::move(options)) {
    if (PlanServes(options_)) {
      served_ = ServedRelease();
      served_sha256_ = Sha256Hex(served_);
    }
  }

  int Run() {
    if (PlanServes(options_) && served_sha256_.empty()) {
      std::fputs("bench_panel: cannot compute the served release's SHA-256\n", stderr);
      return 1;
    }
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
         " downloads=" + std::to_string(downloads_) +
         (PlanServes(options_) ? " served=" + std::to_string(served_count_) : ""));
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
    if (mode == Mode::kServe) {
      // A version of its own, so that the logs and records tell it from the other offers.
      return R"({"ret":1,"msg":"ok","data":{"action":"update","version":"9.9.10-bench",)"
             R"("download_url":")" +
             Base() + R"(/releases/served","sha256":")" + served_sha256_ + R"("}})";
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
    server_.Get("/releases/served", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++downloads_;
        ++served_count_;
      }
      res.set_content(served_, "application/octet-stream");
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
  int64_t served_count_ = 0;
  std::string served_;  // with a serve phase: the release's bytes and their digest
  std::string served_sha256_;
  std::map<std::string, int64_t> by_status_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return Usage();
  if (options.relay_port > 0) {
    return CuttingRelay(static_cast<int>(options.relay_port), options.cut_body).Run();
  }
  return BenchPanel(std::move(options)).Run();
}
