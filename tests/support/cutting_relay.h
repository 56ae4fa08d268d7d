#pragma once
// A TCP relay on 127.0.0.1 (ephemeral port) in front of a test server, for tests of what a client
// does when a connection breaks mid-response: it relays each connection both ways on a thread of
// its own, and can cut the next ones abruptly once a given number of bytes has reached the client.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"

namespace kolvo::testing {

class CuttingRelay {
 public:
  // Relays every connection to 127.0.0.1:`upstream_port`. Fails the current test when it cannot
  // listen.
  explicit CuttingRelay(int upstream_port);
  // Breaks the connections still open, and joins every thread.
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  // The next `connections` connections accepted get `after_bytes` bytes from the upstream (status
  // line and headers included), and then both of their sockets are closed with a reset: the
  // client reads those bytes and then fails (a reset, or an early end). The relay waits until the
  // client's side has taken in those bytes before it resets. Later connections are relayed whole.
  // Replaces what an earlier call left over.
  void CutNext(uint64_t after_bytes, int connections = 1);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path
  std::string URL(const std::string& path = "") const;
  // How many connections it has accepted. A connection counts once the relay's thread has
  // accepted it, which can be a moment after the client's connect() returned.
  int connections() const;

 private:
  void AcceptLoop();
  void Relay(kolvo::fs::File client, std::optional<uint64_t> cut_after);

  const int upstream_port_;
  int port_ = 0;
  kolvo::fs::File listener_;
  kolvo::fs::File stop_;  // an eventfd, readable once the relay stops

  mutable std::mutex mu_;
  int accepted_ = 0;
  uint64_t cut_after_ = 0;
  int cuts_left_ = 0;

  std::thread acceptor_;
  std::vector<std::thread> relays_;  // only the acceptor touches it until it is joined
};

}  // namespace kolvo::testing
