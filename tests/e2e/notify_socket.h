/*
 * Binds a Unix datagram socket at a given path and collects the datagrams sent to it, so a test
 * can wait for a particular notification. Both ReceiveUntil overloads append to one shared list
 * and return all of it, so messages from earlier calls come back too.
 */
#pragma once
// A datagram socket in the role of systemd's notification socket, for tests of `run`.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kolvo::testing {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero-initialized address keeps its last byte as the terminator; a longer path is cut
    // short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~NotifySocket() { close(fd_); }

  // Every message that arrives within `limit`, until `until` is among them.
  std::vector<std::string> ReceiveUntil(const std::string& until, std::chrono::milliseconds limit) {
    return ReceiveUntil([&until](const std::string& got) { return got == until; }, limit);
  }

  // The same, until a message that `done` accepts.
  std::vector<std::string> ReceiveUntil(const std::function<bool(const std::string&)>& done,
                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return received_;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or poll error loops back, and the recomputed time left then ends the wait.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      // A datagram longer than 4096 bytes is truncated to the buffer.
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      received_.emplace_back(buf, static_cast<size_t>(n));
      if (done(received_.back())) return received_;
    }
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

}  // namespace kolvo::testing
