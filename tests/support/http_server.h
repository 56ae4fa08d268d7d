#pragma once
// A real HTTP server on 127.0.0.1 (ephemeral port) for tests, running on its own thread.

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace kolvo::testing {

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();  // stops the server and joins its thread
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Register handlers before Start().
  httplib::Server& server() { return server_; }
  void Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path
  std::string URL(const std::string& path = "") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kolvo::testing
