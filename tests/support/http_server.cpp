#include "support/http_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kolvo::testing {

TestHttpServer::TestHttpServer() = default;

TestHttpServer::~TestHttpServer() {
  Stop();
}

void TestHttpServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "cannot bind a test server";
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket already listens; wait for the accept loop so that Stop() always reaches it.
  while (!server_.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestHttpServer::Stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string TestHttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kolvo::testing
