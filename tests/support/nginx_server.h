#pragma once
// A real nginx (/usr/sbin/nginx) on 127.0.0.1 for tests: serves a directory, or passes every
// request on to another server, over HTTP or HTTPS, optionally asking clients for a certificate.
// It runs in the foreground as one process, with its configuration, logs, pid file and temporary
// files in a temporary directory of its own, and is stopped and reaped when the object goes away.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/background_program.h"
#include "support/temp_dir.h"

namespace kolvo::testing {

inline constexpr char kNginx[] = "/usr/sbin/nginx";

struct NginxOptions {
  // The directory served at / : range requests, ETag and Last-Modified as nginx does them (the
  // ETag is made of the file's mtime and size only). Unused with `proxy_to`.
  std::string root{};
  // PEM certificate and key: when both are set, the server speaks HTTPS only.
  std::string tls_cert{};
  std::string tls_key{};
  // With TLS: clients must present a certificate for clientAuth that this CA (PEM) signed. A
  // client without one, or with another, still completes the handshake and gets a 400 answer; the
  // error log says why.
  std::string client_ca{};
  // "http://127.0.0.1:PORT": every request goes there instead, its headers unchanged (Host,
  // Authorization and X- headers included), and the answer comes back as it arrives.
  std::string proxy_to{};
};

// One request, as nginx logged it once it was over. Header values are empty when absent.
struct AccessEntry {
  std::string method;
  std::string uri;  // as requested, query included
  int status = 0;
  std::string range;             // the request's Range header
  std::string if_range;          // the request's If-Range header
  uint64_t body_bytes_sent = 0;  // what nginx wrote to the connection, not what the client got
  bool completed = false;        // nginx wrote the whole response to the connection
};

class NginxServer {
 public:
  // Starts nginx and waits until it accepts connections. Fails the current test when it cannot.
  explicit NginxServer(const NginxOptions& options);
  // Stops nginx (SIGTERM, then SIGKILL after a few seconds) and reaps it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https:// with TLS.
  std::string URL(const std::string& path = "") const;

  // Every request logged so far, oldest first. nginx logs a request after its response has gone,
  // so a client can have read a whole response before its entry is there: see WaitForAccessLog.
  std::vector<AccessEntry> AccessLog() const;
  // Waits (up to `limit`) until at least `count` requests are logged; returns the log either way.
  std::vector<AccessEntry> WaitForAccessLog(
      size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // nginx's error log (level info: also connections that clients closed or reset).
  std::string ErrorLog() const;

 private:
  // One attempt on `port_`: true once nginx listens there, false (and nginx gone) when the
  // port was taken. Fails the current test on any other failure, and sets `gave_up_`.
  bool Start();

  TempDir dir_;
  NginxOptions options_;
  int port_ = 0;
  bool gave_up_ = false;
  std::unique_ptr<BackgroundProgram> nginx_;
};

}  // namespace kolvo::testing
