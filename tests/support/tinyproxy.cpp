#include "support/tinyproxy.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/free_port.h"

namespace kolvo::testing {

namespace {

// A port reported free can be bound by another process before the proxy starts; Start reports that
// case as false, and the constructor tries a new port up to this many times.
constexpr int kPortAttempts = 8;
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(5);

// A file that does not exist yet reads as an empty string, so polling the log before tinyproxy
// creates it simply finds nothing.
std::string ReadIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A blank inside either value would split the single BasicAuth line into other fields.
bool HasSpace(const std::string& text) {
  return text.find_first_of(" \t\r\n") != std::string::npos;
}

}  // namespace

TinyProxy::TinyProxy(const TinyProxyOptions& options) : options_(options) {
  // Credentials are all or nothing: exactly one of the two set is refused, as is a blank in
  // either.
  if (options_.user.empty() != options_.password.empty() || HasSpace(options_.user) ||
      HasSpace(options_.password)) {
    ADD_FAILURE() << "TinyProxy needs a user and a password together, without white space";
    return;
  }
  // gave_up_ ends the loop once Start has reported a failure it cannot retry, so that failure is
  // not followed by more attempts.
  for (int attempt = 0; attempt < kPortAttempts && !gave_up_; ++attempt) {
    port_ = FreePort();
    if (port_ > 0 && Start()) return;
  }
  // Reported only when every attempt ended on a taken port or a failed FreePort, not after Start's
  // own report.
  if (!gave_up_)
    ADD_FAILURE() << "tinyproxy found no free port in " << kPortAttempts << " attempts";
}

TinyProxy::~TinyProxy() {
  if (!proxy_) return;
  proxy_->Signal(SIGTERM);
  // SIGTERM gets up to kStopLimit to end the proxy before the reset below takes over.
  proxy_->Wait(kStopLimit);
  proxy_.reset();  // kills what still runs, and reaps it
}

bool TinyProxy::Start() {
  const std::string conf = dir_.Join("tinyproxy.conf");
  const std::string log = dir_.Join("tinyproxy.log");
  std::error_code ec;
  // A log left by an earlier attempt on another port could already hold "Accepting connections"
  // and pass the check below too early.
  std::filesystem::remove(log, ec);
  // No User or Group: the proxy stays the user that runs the test, who owns the directory. No
  // ConnectPort either, so that CONNECT reaches any port. LogLevel Info logs every request line
  // and every connection to a target.
  std::string text = "Port " + std::to_string(port_) +
                     "\n"
                     "Listen 127.0.0.1\n"
                     "Allow 127.0.0.1\n"
                     "Timeout 60\n"
                     "MaxClients 64\n"
                     "ViaProxyName \"kolvo-test-proxy\"\n"
                     "LogFile \"" +
                     log +
                     "\"\n"
                     "LogLevel Info\n";
  // Only reached with both values set and free of blanks, as the constructor checked.
  if (!options_.user.empty()) text += "BasicAuth " + options_.user + " " + options_.password + "\n";
  WriteFile(conf, text, 0600);
  proxy_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{kTinyproxy, "-d", "-c", conf}, dir_.path());

  bool listening = false;
  std::optional<ProgramResult> ended;
  BackgroundProgram::WaitUntil(
      [&] {
        listening = ReadIfThere(log).find("Accepting connections") != std::string::npos;
        // The exit check does not block; a process that has ended gives a result, which stops the
        // poll at once instead of waiting out kStartLimit.
        if (!listening) ended = proxy_->Wait(std::chrono::milliseconds(0));
        return listening || ended;
      },
      kStartLimit);
  // This message means the bind failed, which the retry loop treats as a taken port rather than a
  // test failure.
  if (ended && ended->err.find("Could not create listening sockets") != std::string::npos) {
    proxy_.reset();
    return false;  // the port was taken
  }
  if (listening) return true;  // it logs that line once it listens
  // Any other outcome, an early exit for another reason or no listening line within kStartLimit,
  // is not retried.
  gave_up_ = true;
  ADD_FAILURE() << "tinyproxy did not start on port " << port_
                << (ended ? "" : " (still running, not listening)") << ":\n"
                << (ended ? ended->err : "") << ReadIfThere(log) << "\nconfiguration:\n"
                << text;
  proxy_.reset();
  return false;
}

std::string TinyProxy::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TinyProxy::Log() const {
  return ReadIfThere(dir_.Join("tinyproxy.log"));
}

}  // namespace kolvo::testing
