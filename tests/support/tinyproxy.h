#pragma once
// A real forward proxy (/usr/bin/tinyproxy) on 127.0.0.1 for tests: plain requests with absolute
// URLs and CONNECT tunnels to any port, for clients on 127.0.0.1, optionally only with Basic
// credentials. It runs in the foreground with its configuration and log in a temporary directory
// of its own, and is stopped and reaped when the object goes away.

#include <memory>
#include <string>

#include "support/background_program.h"
#include "support/temp_dir.h"

namespace kolvo::testing {

inline constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";

struct TinyProxyOptions {
  // When both are set, requests need "Proxy-Authorization: Basic" with them: without it the
  // proxy answers 407 (with Proxy-Authenticate), with wrong ones 401 (with WWW-Authenticate), a
  // CONNECT as well. Neither may hold white space.
  std::string user{};
  std::string password{};
};

class TinyProxy {
 public:
  // Starts the proxy and waits until it accepts connections. Fails the current test when it
  // cannot.
  explicit TinyProxy(const TinyProxyOptions& options = {});
  // Stops the proxy (SIGTERM, then SIGKILL after a few seconds) and reaps it.
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const;
  // The whole log so far. A request has a line such as
  //   CONNECT   Dec 17 13:18:22.520 [PID]: Request (file descriptor 5): GET http://H:P/x HTTP/1.1
  // or "... Request (file descriptor 5): CONNECT H:P HTTP/1.1", and, once the proxy reached its
  // target, "... Established connection to host "H" using file descriptor 6.". A request refused
  // for its credentials has the first line only: the refusal itself is not logged.
  std::string Log() const;

 private:
  // One attempt on `port_`: true once the proxy listens there, false (and the proxy gone) when
  // the port was taken. Fails the current test on any other failure, and sets `gave_up_`.
  bool Start();

  TempDir dir_;
  TinyProxyOptions options_;
  int port_ = 0;
  bool gave_up_ = false;
  std::unique_ptr<BackgroundProgram> proxy_;
};

}  // namespace kolvo::testing
