#include "support/cutting_relay.h"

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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

namespace kolvo::testing {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
// How long a cut waits for the client's side to take in the bytes it is owed.
constexpr auto kDrainLimit = std::chrono::seconds(10);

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

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closes `sock` so that its peer gets a reset rather than an orderly end.
void Reset(fs::File& sock) {
  if (!sock.is_open()) return;
  const linger abortive{1, 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  sock = fs::File();
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Bytes that flow one way: read from `from` into the buffer when it is empty, written to `to`
// until it is empty again, and `to`'s sending side shut once `from` has ended.
struct Flow {
  std::vector<char> buffer = std::vector<char>(kBufferSize);
  size_t begin = 0;
  size_t end = 0;
  bool ended = false;    // `from` reached its end
  bool shut = false;     // and `to` was told so
  uint64_t written = 0;  // bytes written to `to`

  bool Pending() const { return begin < end; }
  // false when the connection broke.
  bool Read(int from, size_t most) {
    const ssize_t n = ::recv(from, buffer.data(), std::min(most, buffer.size()), 0);
    if (n > 0) {
      begin = 0;
      end = static_cast<size_t>(n);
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

}  // namespace

CuttingRelay::CuttingRelay(int upstream_port)
    : upstream_port_(upstream_port),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), "relay listener"),
      stop_(::eventfd(0, EFD_CLOEXEC), "relay stop") {
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (!listener_.is_open() || !stop_.is_open() ||
      ::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.fd(), 64) != 0 ||
      ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the relay cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CuttingRelay::~CuttingRelay() {
  if (stop_.is_open()) {
    const uint64_t one = 1;
    // Never read back: the eventfd stays readable, and every thread's poll sees it.
    while (::write(stop_.fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& relay : relays_)
    relay.join();
}

void CuttingRelay::CutNext(uint64_t after_bytes, int connections) {
  std::lock_guard lock(mu_);
  cut_after_ = after_bytes;
  cuts_left_ = connections;
}

std::string CuttingRelay::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int CuttingRelay::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void CuttingRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) return;
    fs::File client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK),
                    "relay client");
    if (!client.is_open()) continue;
    std::optional<uint64_t> cut_after;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
      if (cuts_left_ > 0) {
        --cuts_left_;
        cut_after = cut_after_;
      }
    }
    relays_.emplace_back(&CuttingRelay::Relay, this, std::move(client), cut_after);
  }
}

void CuttingRelay::Relay(fs::File client, std::optional<uint64_t> cut_after) {
  fs::File upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "relay upstream");
  const sockaddr_in addr = Loopback(upstream_port_);
  if (!upstream.is_open() ||
      ::connect(upstream.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Reset(client);  // as if the server had refused it
    return;
  }
  SetNonBlocking(upstream.fd());
  SetNoDelay(upstream.fd());
  SetNoDelay(client.fd());

  Flow up;    // client to upstream
  Flow down;  // upstream to client
  for (;;) {
    if (cut_after && down.written >= *cut_after) {
      // Wait until nothing sent to the client is left unacknowledged: a reset drops what is
      // still queued, and the client is owed every byte up to the cut.
      const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
      int queued = 0;
      while (::ioctl(client.fd(), SIOCOUTQ, &queued) == 0 && queued > 0 &&
             std::chrono::steady_clock::now() < deadline && !Readable(stop_.fd(), 1)) {
      }
      Reset(client);
      Reset(upstream);
      return;
    }
    up.ShutWhenDone(upstream.fd());
    down.ShutWhenDone(client.fd());
    if (up.shut && down.shut) return;  // both ends are over: an orderly close

    // Read from one side only when the buffer toward the other is empty; never past the cut.
    const short client_events = static_cast<short>((down.Pending() ? POLLOUT : 0) |
                                                   (!up.Pending() && !up.ended ? POLLIN : 0));
    const short upstream_events = static_cast<short>((up.Pending() ? POLLOUT : 0) |
                                                     (!down.Pending() && !down.ended ? POLLIN : 0));
    // A side with nothing to wait for stays out of the poll, or its hang-up would wake it at once.
    pollfd fds[3] = {{client_events != 0 ? client.fd() : -1, client_events, 0},
                     {upstream_events != 0 ? upstream.fd() : -1, upstream_events, 0},
                     {stop_.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;  // EINTR
    // An error or a hang-up shows in the reads and writes below, after whatever data came first.
    bool broken = fds[2].revents != 0;
    if (!broken && fds[0].revents != 0) {
      if (client_events & POLLOUT) broken = !down.Write(client.fd());
      if (!broken && (client_events & POLLIN)) broken = !up.Read(client.fd(), kBufferSize);
    }
    if (!broken && fds[1].revents != 0) {
      if (upstream_events & POLLOUT) broken = !up.Write(upstream.fd());
      if (!broken && (upstream_events & POLLIN)) {
        const uint64_t room = cut_after ? *cut_after - down.written : kBufferSize;
        broken =
            !down.Read(upstream.fd(), static_cast<size_t>(std::min<uint64_t>(room, kBufferSize)));
      }
    }
    if (broken) {
      // Stopping, or one side reset: the other side gets a reset too.
      Reset(client);
      Reset(upstream);
      return;
    }
  }
}

}  // namespace kolvo::testing
