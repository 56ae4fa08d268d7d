#pragma once
// HTTP client over libcurl. One overall time limit per request covers connecting, every
// redirect and the whole body. Redirects are followed (at most nine; the tenth redirect response
// fails), bodies are streamed to a sink, and cancelling the context ends a transfer promptly.
// TLS is always verified: against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR may
// point elsewhere), or against the bundle a transport names, for servers and an https proxy apart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kolvo {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent on the first request and on redirects, except that "Authorization" is left off once a
  // redirect leads to a host that is neither the first host nor a subdomain of it, or from https
  // to http.
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // When set, the client's time limit ends at this moment instead of `timeout` after the
  // request starts: one limit shared by several requests (the attempts of one download). Its
  // error still names the client's timeout.
  std::optional<Context::Clock::time_point> deadline{};
};

// How a client reaches its servers, beyond the defaults.
struct HttpTransport {
  // Absent: the proxy the environment names, as libcurl reads it (see EnvironmentProxyProblems).
  // Empty: never a proxy, whatever the environment says. Otherwise the proxy's URL, credentials
  // included (`http://user:password@host:port`). No error shows a password, wherever the proxy
  // came from. no_proxy still applies.
  std::optional<std::string> proxy;
  // A PEM bundle that replaces the system trust store for servers; empty: the system's.
  std::string ca_file;
  // The same for an https proxy, which is otherwise verified against the system trust store
  // whatever `ca_file` says: a private CA for the panel says nothing about the site's proxy.
  std::string proxy_ca_file;
  // PEM certificate and key that prove who we are to servers that ask; both or neither.
  std::string client_cert;
  std::string client_key;
  // Bytes per second a response body may arrive at, on average; zero: no limit.
  uint64_t max_receive_rate = 0;
};

// Receives the final response (after redirects) as it streams in.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once before OnStatus with the final response's header fields, in order (at most the
  // first 100, each at most 8 KiB).
  virtual void OnHeaders(const std::vector<HttpHeader>& headers) { (void)headers; }
  // Called once with the final status code and the body's length when the server announced one.
  // true reads the body; false skips it: the transfer ends without reading it and Do() returns
  // the status. An error ends the transfer and Do() returns that error unchanged.
  virtual Result<bool> OnStatus(int status, std::optional<uint64_t> length) = 0;
  // Called with each chunk of the body, in order. An error stops the transfer and Do() returns
  // that error unchanged.
  virtual Status OnData(std::span<const char> chunk) = 0;
};

// Used from one thread at a time; keeps connections open between requests for reuse.
class HttpClient {
 public:
  // `timeout` bounds each request as a whole; zero or less leaves only the context's deadline.
  explicit HttpClient(std::chrono::nanoseconds timeout);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request and streams the final response into `sink`. Returns the final status
  // code, or an error: transport errors, the time limit and cancellation name the method and the
  // URL, e.g. `Get "http://127.0.0.1:9/x": ...` (a password inside the URL shown as ***), and
  // keep the kind kCanceled / kDeadlineExceeded where that is the cause.
  Result<int> Do(const Context& ctx, const HttpRequest& request, ResponseSink& sink);

  // Convenience for small bodies: the status and the whole body; the body is read only for
  // statuses 200..299. A body beyond `max_body` bytes ends the request as soon as it is announced
  // or arrives, with `Get "URL": response body exceeds the limit of N bytes`, so that memory stays
  // bounded whatever the server sends.
  struct Response {
    int status = 0;
    std::string body;
    std::string proxy;  // LastProxy() of this request
  };
  Result<Response> Fetch(const Context& ctx, const HttpRequest& request, size_t max_body);

  std::chrono::nanoseconds timeout() const;

  // The proxy the last request's final response came through (forwarded, or through a CONNECT
  // tunnel), as "scheme://host:port" without credentials; empty when the request went to the
  // server directly.
  const std::string& LastProxy() const;

  // Ends a request during which no byte arrived for `stall`, with `Get "URL": no data received
  // for 60s while ...`; zero or less: no such limit. This is libcurl's low-speed limit (below one
  // byte a second): whole seconds, rounded up, and libcurl averages the speed over a few seconds,
  // so the end comes up to about five seconds after the last byte plus `stall`. Meant for large
  // downloads, whose overall limit is long.
  void SetStallLimit(std::chrono::nanoseconds stall);

  // Applies to every later request.
  void SetTransport(HttpTransport transport);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 200 to 299.
inline bool IsSuccessStatus(int status) {
  return status >= 200 && status <= 299;
}

// What follows "status=N" in an error about an answer that came through `proxy` (LastProxy()):
// " from the proxy http://host:port" for 407, which only a proxy sends, " through the proxy
// http://host:port" for any other (the server's answer or the proxy's); empty without a proxy.
std::string ProxyNote(int status, std::string_view proxy);

// The URL with any password replaced by "***", as error messages show it.
std::string RedactURL(const std::string& url);

// A proxy's URL: http, https, socks4, socks4a, socks5 or socks5h, a host, maybe credentials and a
// port, no path beyond "/". The errors never repeat the value, which may hold a password.
Status CheckProxyURL(std::string_view value);

// The environment's proxy variables that a request without a proxy of its own takes, each
// checked as CheckProxyURL does, except that a value without a scheme is an http proxy's, as
// libcurl reads it. libcurl looks, for http URLs, at http_proxy (never HTTP_PROXY, which a CGI
// program's environment takes from a request header), for https URLs at https_proxy, then
// HTTPS_PROXY, and then for both at all_proxy, then ALL_PROXY; the first that is set wins, an
// empty one meaning no proxy. Nothing is taken when no_proxy (or NO_PROXY) is "*". One problem per
// variable, naming it and never its value: `environment variable https_proxy invalid: ...`.
std::vector<std::string> EnvironmentProxyProblems();

// The value of the first header field named `name` (case-insensitive), or nothing.
std::optional<std::string> FindHeader(const std::vector<HttpHeader>& headers,
                                      std::string_view name);

}  // namespace kolvo
