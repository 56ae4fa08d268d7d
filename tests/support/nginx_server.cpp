#include "support/nginx_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/free_port.h"

namespace kolvo::testing {

namespace {

constexpr int kPortAttempts = 8;
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(5);

// The whole file, or "" when it is not there (yet).
std::string ReadIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

// Tab-separated, one request a line. nginx writes "-" for an empty value and \xHH for a byte
// that is a double quote, a backslash or not printable ASCII, tabs included.
constexpr char kLogFormat[] =
    R"('$request_method\t$request_uri\t$status\t$http_range\t$http_if_range\t$body_bytes_sent\t$request_completion')";

std::string Config(const NginxOptions& options, const TempDir& dir, int port) {
  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  std::string conf;
  // One process, in the foreground: nothing forks, and nothing switches to another user that
  // could not read a test's private directories.
  conf += "daemon off;\nmaster_process off;\n";
  conf += "pid " + Quoted(dir.Join("nginx.pid")) + ";\n";
  conf += "error_log " + Quoted(dir.Join("error.log")) + " info;\n";
  conf += "events {\n  worker_connections 512;\n}\n";
  conf += "http {\n";
  conf += std::string("  log_format kolvo ") + kLogFormat + ";\n";
  conf += "  access_log " + Quoted(dir.Join("access.log")) + " kolvo;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + kind + "_temp_path " +
            Quoted(dir.Join(std::string("tmp/") + kind)) + ";\n";
  conf += "  default_type application/octet-stream;\n";
  conf += "  sendfile on;\n";
  conf += "  client_max_body_size 0;\n";
  // Headers pass as they came, whatever their names.
  conf += "  underscores_in_headers on;\n  ignore_invalid_headers off;\n";
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + ";\n";
  conf += "    server_name localhost;\n";
  if (tls) {
    conf += "    ssl_certificate " + Quoted(options.tls_cert) + ";\n";
    conf += "    ssl_certificate_key " + Quoted(options.tls_key) + ";\n";
    if (!options.client_ca.empty()) {
      conf += "    ssl_client_certificate " + Quoted(options.client_ca) + ";\n";
      conf += "    ssl_verify_client on;\n";
    }
  }
  conf += "    location / {\n";
  if (options.proxy_to.empty()) {
    conf += "      root " + Quoted(options.root) + ";\n";
    conf += "      etag on;\n";
  } else {
    std::string upstream = options.proxy_to;
    // Without a path, nginx passes the request's URI on exactly as it came.
    while (!upstream.empty() && upstream.back() == '/')
      upstream.pop_back();
    conf += "      proxy_pass " + upstream + ";\n";
    conf += "      proxy_http_version 1.1;\n";
    conf += "      proxy_set_header Host $http_host;\n";
    conf += "      proxy_redirect off;\n";
    // Straight through, in both directions: nothing waits in a buffer or a temporary file.
    conf += "      proxy_buffering off;\n";
    conf += "      proxy_request_buffering off;\n";
    conf += "      proxy_max_temp_file_size 0;\n";
  }
  conf += "    }\n  }\n}\n";
  return conf;
}

// Undoes nginx's escaping of a logged value.
std::string Unescaped(const std::string& value) {
  if (value == "-") return "";
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned byte = 0;
    if (value.compare(i, 2, "\\x") == 0 && i + 4 <= value.size() &&
        std::from_chars(value.data() + i + 2, value.data() + i + 4, byte, 16).ptr ==
            value.data() + i + 4) {
      out.push_back(static_cast<char>(byte));
      i += 3;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

template <typename Number>
Number ParsedNumber(const std::string& text) {
  Number n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

NginxServer::NginxServer(const NginxOptions& options) : options_(options) {
  if (options_.proxy_to.empty() && options_.root.empty()) {
    ADD_FAILURE() << "NginxServer needs a root or a proxy_to";
    return;
  }
  if (options_.tls_cert.empty() != options_.tls_key.empty() ||
      (!options_.client_ca.empty() && options_.tls_cert.empty())) {
    ADD_FAILURE() << "NginxServer needs tls_cert and tls_key together, and both for client_ca";
    return;
  }
  ::mkdir(dir_.Join("tmp").c_str(), 0700);
  for (int attempt = 0; attempt < kPortAttempts && !gave_up_; ++attempt) {
    port_ = FreePort();
    if (port_ > 0 && Start()) return;
  }
  if (!gave_up_) ADD_FAILURE() << "nginx found no free port in " << kPortAttempts << " attempts";
}

NginxServer::~NginxServer() {
  if (!nginx_) return;
  nginx_->Signal(SIGTERM);
  nginx_->Wait(kStopLimit);
  nginx_.reset();  // kills what still runs, and reaps it
}

bool NginxServer::Start() {
  const std::string conf = dir_.Join("nginx.conf");
  const std::string pid_file = dir_.Join("nginx.pid");
  const std::string error_log = dir_.Join("error.log");
  std::error_code ec;
  for (const auto& stale : {pid_file, error_log, dir_.Join("access.log")})
    std::filesystem::remove(stale, ec);
  WriteFile(conf, Config(options_, dir_, port_));
  // -e: even what goes wrong before the configuration is read goes to the error log.
  nginx_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{kNginx, "-p", dir_.path() + "/", "-c", conf, "-e", error_log},
      dir_.path());

  // nginx writes its pid file once it listens; when the port is taken, it says so and tries again
  // for two seconds, which is not worth the wait.
  const std::string own_pid = std::to_string(nginx_->pid());
  bool listening = false;
  bool taken = false;
  std::optional<ProgramResult> ended;
  BackgroundProgram::WaitUntil(
      [&] {
        listening = ReadIfThere(pid_file).starts_with(own_pid + "\n");
        taken = ReadIfThere(error_log).find("Address already in use") != std::string::npos;
        if (!listening && !taken) ended = nginx_->Wait(std::chrono::milliseconds(0));
        return listening || taken || ended;
      },
      kStartLimit);
  if (taken) {
    nginx_.reset();
    return false;
  }
  if (listening) return true;
  gave_up_ = true;
  ADD_FAILURE() << "nginx did not start on port " << port_
                << (ended ? "" : " (still running, not listening)") << ":\n"
                << ErrorLog() << (ended ? ended->err : "") << "\nconfiguration:\n"
                << ReadIfThere(conf);
  nginx_.reset();
  return false;
}

std::string NginxServer::URL(const std::string& path) const {
  const char* scheme = options_.tls_cert.empty() ? "http" : "https";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<AccessEntry> NginxServer::AccessLog() const {
  std::vector<AccessEntry> entries;
  std::istringstream lines(ReadIfThere(dir_.Join("access.log")));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    if (fields.size() != 7) {
      ADD_FAILURE() << "unexpected access log line: " << line;
      continue;
    }
    AccessEntry entry;
    entry.method = Unescaped(fields[0]);
    entry.uri = Unescaped(fields[1]);
    entry.status = ParsedNumber<int>(fields[2]);
    entry.range = Unescaped(fields[3]);
    entry.if_range = Unescaped(fields[4]);
    entry.body_bytes_sent = ParsedNumber<uint64_t>(fields[5]);
    entry.completed = fields[6] == "OK";
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<AccessEntry> NginxServer::WaitForAccessLog(size_t count,
                                                       std::chrono::milliseconds limit) const {
  std::vector<AccessEntry> entries;
  BackgroundProgram::WaitUntil(
      [&] {
        entries = AccessLog();
        return entries.size() >= count;
      },
      limit);
  return entries;
}

std::string NginxServer::ErrorLog() const {
  return ReadIfThere(dir_.Join("error.log"));
}

}  // namespace kolvo::testing
