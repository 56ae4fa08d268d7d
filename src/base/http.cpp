#include "base/http.h"

// Redirects are followed here rather than by libcurl: the rule for dropping "Authorization"
// (another host that is not a subdomain of the first, port ignored, or a step down from https to
// http) and the exact count of nine differ from libcurl's own. One easy handle and one multi handle
// live as long as the client, so connections are reused; the transfer is driven with
// curl_multi_poll, which a cancellation interrupts through curl_multi_wakeup.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/text.h"

namespace kolvo {
namespace {

using Clock = std::chrono::steady_clock;

// Larger reads cut the per-chunk overhead of release downloads; beyond 256 KiB they gain nothing
// measurable and only add resident memory.
constexpr long kReceiveBufferSize = 256L << 10;
// libcurl's smallest receive buffer.
constexpr long kSmallestReceiveBuffer = 1024;
constexpr int kMaxRedirects = 9;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as errors name the method.
std::string MethodWord(std::string_view method) {
  std::string out = ascii::ToLower(method);
  if (!out.empty()) out[0] = ascii::ToUpper(out[0]);
  return out;
}

// libcurl's messages start with a capital; ours are lower case ("SSL ..." stays as it is).
std::string LowerFirst(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  if (text.size() >= 2 && ascii::IsUpper(text[0]) && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = ascii::ToLower(text[0]);
  }
  return text;
}

// The scheme of an absolute URL, or nothing when the text does not start with one.
std::optional<std::string> SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!ascii::IsLetter(url[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!ascii::IsLetter(c) && !ascii::IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return ascii::ToLower(url.substr(0, colon));
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

bool IsSameOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return ascii::IsLetter(c) || ascii::IsDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Per-hop state shared with libcurl's callbacks.
// Holds a body to an average rate: a chunk that would run ahead of it is paused (libcurl keeps it
// and hands it over again once the transfer is resumed) until its time has come. libcurl's own
// limit lets a fast sender through in bursts of many megabytes, since it reads on while data is
// waiting and only then waits.
struct Pace {
  uint64_t rate = 0;                       // bytes a second; zero: none
  std::optional<Clock::time_point> start;  // the first byte of the body
  uint64_t taken = 0;
  std::optional<Clock::time_point> resume_at;  // set while a chunk waits

  // Whether `n` more bytes may be taken now; otherwise resume_at says when.
  bool Take(size_t n) {
    if (rate == 0) return true;
    const auto now = Clock::now();
    if (!start) start = now;
    // A little ahead of the average is fine: an eighth of a second's worth.
    const uint64_t allowance = std::max<uint64_t>(rate / 8, 1);
    const uint64_t due = taken + n > allowance ? taken + n - allowance : 0;
    const auto due_at =
        *start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(due) / static_cast<double>(rate)));
    if (due_at > now) {
      resume_at = due_at;
      return false;
    }
    taken += n;
    return true;
  }
};

struct Hop {
  ResponseSink* sink = nullptr;
  Pace* pace = nullptr;
  CURL* easy = nullptr;
  bool has_location = false;
  bool redirect = false;      // this response is a redirect we follow; its body is dropped
  bool headers_done = false;  // the final response's status was handed to the sink
  bool skip_body = false;     // the sink declined the body
  int status = 0;
  std::vector<HttpHeader> headers;  // of the response being read
  std::optional<Error> sink_error;
  bool proxied = false;  // the request went to a proxy (forwarded, or through its tunnel)
};

constexpr size_t kMaxHeaderFields = 100;
constexpr size_t kMaxHeaderFieldSize = 8 << 10;

void KeepHeader(Hop& hop, std::string_view line) {
  if (hop.headers.size() >= kMaxHeaderFields || line.size() > kMaxHeaderFieldSize) return;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view value = line.substr(colon + 1);
  const size_t first = value.find_first_not_of(" \t");
  value = first == std::string_view::npos ? std::string_view() : value.substr(first);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  hop.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an informational one, or a proxy's).
    hop->has_location = false;
    hop->headers.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;
    if (hop->headers_done || hop->redirect) return n;  // trailers
    if (IsRedirectStatus(code) && hop->has_location) {
      hop->redirect = true;
      return n;
    }
    hop->headers_done = true;
    hop->status = static_cast<int>(code);
    curl_off_t announced = -1;
    std::optional<uint64_t> length;
    if (curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
      length = static_cast<uint64_t>(announced);
    }
    hop->sink->OnHeaders(hop->headers);
    Result<bool> wanted = hop->sink->OnStatus(hop->status, length);
    if (!wanted) {
      hop->sink_error = std::move(wanted.error());
      return 0;
    }
    if (!*wanted) {
      hop->skip_body = true;
      return 0;  // ends the transfer before any of the body is read
    }
    return n;
  }
  if (line.size() > 9 && ascii::EqualFold(line.substr(0, 9), "location:")) {
    std::string_view value = line.substr(9);
    size_t first = value.find_first_not_of(" \t\r\n");
    hop->has_location = first != std::string_view::npos;
  }
  if (!hop->headers_done && !hop->redirect) KeepHeader(*hop, line);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  if (hop->redirect || n == 0) return n;
  if (!hop->headers_done) return n;
  if (!hop->pace->Take(n)) return CURL_WRITEFUNC_PAUSE;
  if (auto st = hop->sink->OnData(std::span<const char>(data, n)); !st) {
    hop->sink_error = std::move(st.error());
    return 0;
  }
  return n;
}

// A request sent to a proxy names its target whole, "GET http://host/path HTTP/1.1", or opens a
// tunnel, "CONNECT host:port HTTP/1.1"; one sent to the server itself (also inside a tunnel) names
// only the path. Only the request line is looked at; nothing of the request is kept.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  std::string_view line(data, size);
  line = line.substr(0, line.find_first_of("\r\n"));
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first ||
      !line.substr(last + 1).starts_with("HTTP/") || !IsToken(line.substr(0, first))) {
    return 0;
  }
  const std::string target = ascii::ToLower(line.substr(first + 1, last - first - 1));
  if (line.substr(0, first) == "CONNECT" || target.starts_with("http://") ||
      target.starts_with("https://")) {
    static_cast<Hop*>(user)->proxied = true;
  }
  return 0;
}

// With a rate limit the receive buffer is kept to about half a second of it: the pace holds back
// only the reads, and the kernel's own buffer, grown to several MiB on a fast path, would
// otherwise take that much at the link's full speed before the sender is held back.
int LimitReceiveBuffer(void* rate, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    constexpr uint64_t kSmallest = 64 << 10, kLargest = 4 << 20;
    const int size = static_cast<int>(
        std::clamp<uint64_t>(*static_cast<const uint64_t*>(rate) / 2, kSmallest, kLargest));
    // Advisory: without it the limit still holds on average.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return CURL_SOCKOPT_OK;
}

// Keeps the easy handle attached to the multi handle for one transfer.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Attachment() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

// libcurl's own texts may quote a URL it was given whole, a proxy's with its password:
// "unsupported proxy scheme for 'ftp://user:password@host'". A password may hold blanks, "#" or
// "/", so a URL in quotes runs to its closing quote, and one without to the next URL or the end;
// the password is what lies between the first ":" after "//" and the last "@" before that end.
std::string RedactCredentials(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    const size_t start = mark + 3;
    if (start < done) continue;
    size_t scheme = mark;
    while (scheme > 0 &&
           (ascii::IsLetter(text[scheme - 1]) || ascii::IsDigit(text[scheme - 1]) ||
            std::string_view("+-.").find(text[scheme - 1]) != std::string_view::npos)) {
      --scheme;
    }
    size_t end = std::min(text.size(), text.find("://", start));
    if (scheme > 0 && (text[scheme - 1] == '\'' || text[scheme - 1] == '"')) {
      end = std::min(end, text.find(text[scheme - 1], start));
    }
    const size_t at = text.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) continue;
    const size_t colon = text.substr(0, at).find(':', start);
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(done, colon + 1 - done));
    out += "***";
    done = at;
  }
  out.append(text.substr(done));
  return out;
}

// The environment's value of `name`, or nothing when it is not set.
std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The order in which libcurl looks for each scheme's proxy (http, then https): the first
// variable that is set wins, even when it is empty (which means no proxy).
constexpr std::array<std::array<const char*, 4>, 2> kProxyLookups = {{
    {"http_proxy", "all_proxy", "ALL_PROXY", nullptr},
    {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"},
}};

// The proxy the environment names for a URL of `scheme`, as libcurl reads it (a value without
// a scheme is an http proxy's); empty when none is named.
std::string EnvironmentProxy(std::string_view scheme) {
  for (const char* name : kProxyLookups[scheme == "https" ? 1 : 0]) {
    if (name == nullptr) break;
    const std::optional<std::string> value = EnvironmentValue(name);
    if (!value) continue;
    if (value->empty() || value->find("://") != std::string::npos) return *value;
    return "http://" + *value;
  }
  return "";
}

// "scheme://host:port" of a proxy's URL, its credentials left out; the scheme alone when the
// URL cannot be read.
std::string ProxyName(const std::string& proxy) {
  const std::string scheme = ascii::ToLower(proxy.substr(0, proxy.find("://")));
  UrlPtr url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK) {
    return scheme + "://";
  }
  const std::string port = UrlPart(url.get(), CURLUPART_PORT);
  return scheme + "://" + UrlPart(url.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
}

}  // namespace

std::vector<std::string> EnvironmentProxyProblems() {
  std::optional<std::string> no_proxy = EnvironmentValue("no_proxy");
  if (!no_proxy) no_proxy = EnvironmentValue("NO_PROXY");
  if (no_proxy && TrimSpace(*no_proxy) == "*") return {};
  std::vector<std::string> problems;
  std::vector<std::string_view> checked;
  for (const auto& lookup : kProxyLookups) {
    for (const char* name : lookup) {
      if (name == nullptr) break;
      const std::optional<std::string> value = EnvironmentValue(name);
      if (!value) continue;
      if (value->empty() || std::find(checked.begin(), checked.end(), name) != checked.end()) {
        break;
      }
      checked.emplace_back(name);
      // libcurl takes a value without a scheme for an http proxy's.
      const std::string url = value->find("://") == std::string::npos ? "http://" + *value : *value;
      if (Status st = CheckProxyURL(url); !st) {
        problems.push_back(std::string("environment variable ") + name +
                           " invalid: " + st.error().message());
      }
      break;
    }
  }
  return problems;
}

Status CheckProxyURL(std::string_view value) {
  const size_t scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos) {
    return Fail("not a URL of the form http://[user:password@]host:port");
  }
  const std::string scheme = ascii::ToLower(value.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
      scheme != "socks5" && scheme != "socks5h") {
    return Fail("unsupported proxy scheme " + QuoteText(scheme) +
                " (http, https, socks4, socks4a, socks5 or socks5h)");
  }
  UrlPtr url(curl_url());
  if (!url) return Fail("out of memory");
  const std::string text(value);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(std::string("not a valid URL: ") + curl_url_strerror(rc));
  }
  if (UrlPart(url.get(), CURLUPART_HOST).empty()) return Fail("no host");
  const std::string path = UrlPart(url.get(), CURLUPART_PATH);
  if ((!path.empty() && path != "/") || !UrlPart(url.get(), CURLUPART_QUERY).empty() ||
      !UrlPart(url.get(), CURLUPART_FRAGMENT).empty()) {
    return Fail("a proxy URL has no path, query or fragment");
  }
  return {};
}

std::optional<std::string> FindHeader(const std::vector<HttpHeader>& headers,
                                      std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (ascii::EqualFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string RedactURL(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = url.size();
  size_t at = url.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < authority) return url;
  size_t colon = url.find(':', authority);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

struct HttpClient::Impl {
  std::chrono::nanoseconds timeout;
  std::chrono::seconds stall{0};
  HttpTransport transport;
  std::string last_proxy;  // see HttpClient::LastProxy
  MultiPtr multi;
  EasyPtr easy;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Result<int> Do(const Context& ctx, const HttpRequest& request, ResponseSink& sink);

 private:
  struct Target {
    std::string method;
    std::string url;
    UrlPtr parsed;
    const std::string* body = nullptr;
    bool drop_authorization = false;
  };
  enum class Ended { kDone, kCanceled, kTimedOut, kMultiFailed };
  struct Transfer {
    Ended ended = Ended::kDone;
    CURLcode code = CURLE_OK;
    std::optional<Error> ctx_error;
  };

  // Errors name the method and the URL, except that a URL the caller gave which does not
  // parse reads `parse "URL": reason`.
  Result<UrlPtr> Parse(const std::string& method, const std::string& url, bool redirect) const;
  // The first hop's target; the caller's method, headers and URL are checked here.
  Result<Target> FirstTarget(const HttpRequest& request) const;
  // Moves `target` to where the redirect that just ended points.
  Status FollowRedirect(Target& target, const std::string& first_host);
  Status Configure(const Target& target, const HttpRequest& request, Hop& hop, SlistPtr& headers);
  Transfer Run(const Context& ctx, Clock::time_point deadline, Pace& pace);
  Error TransferError(const std::string& prefix, const Transfer& transfer, const Hop& hop,
                      const Context& ctx, bool client_limit_first);
};

Result<UrlPtr> HttpClient::Impl::Parse(const std::string& method, const std::string& url,
                                       bool redirect) const {
  std::optional<std::string> scheme = SchemeOf(url);
  // A relative URL reaches the transport, which has no scheme to speak.
  if (!scheme) scheme = "";
  if (*scheme != "http" && *scheme != "https") {
    return Fail(MethodWord(method) + " " + QuoteText(RedactURL(url)) +
                ": unsupported protocol scheme " + QuoteText(*scheme));
  }
  UrlPtr parsed(curl_url());
  CURLUcode rc =
      parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (rc != CURLUE_OK) {
    std::string reason = LowerFirst(curl_url_strerror(rc));
    if (redirect) {
      return Fail(MethodWord(method) + " " + QuoteText(RedactURL(url)) +
                  ": bad redirect location: " + reason);
    }
    return Fail("parse " + QuoteText(RedactURL(url)) + ": " + reason);
  }
  return parsed;
}

Status HttpClient::Impl::Configure(const Target& target, const HttpRequest& request, Hop& hop,
                                   SlistPtr& headers) {
  CURL* h = easy.get();
  curl_easy_reset(h);
  error_buffer[0] = '\0';

  bool has_content_type = false, has_accept = false, has_expect = false;
  headers.reset();
  auto append = [&headers](const std::string& line) {
    if (curl_slist* list = curl_slist_append(headers.get(), line.c_str())) {
      // The head stays the same once the list exists.
      if (!headers) headers.reset(list);
      return true;
    }
    return false;
  };
  for (const HttpHeader& header : request.headers) {
    if (target.drop_authorization && ascii::EqualFold(header.name, "Authorization")) continue;
    has_content_type |= ascii::EqualFold(header.name, "Content-Type");
    has_accept |= ascii::EqualFold(header.name, "Accept");
    has_expect |= ascii::EqualFold(header.name, "Expect");
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
      return Fail("out of memory");
    }
  }
  // Only the caller's headers: no default Accept, no form Content-Type for a body, and no
  // "Expect: 100-continue" pause before a body.
  if ((!has_accept && !append("Accept:")) || (!has_content_type && !append("Content-Type:")) ||
      (!has_expect && !append("Expect:"))) {
    return Fail("out of memory");
  }

  curl_easy_setopt(h, CURLOPT_CURLU, target.parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Ending a transfer that is still resolving its host name leaves the lookup thread to finish
  // on its own; otherwise a cancel or the time limit waits for the system resolver's time-outs.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // A bundle alone, where one is named: the trust store's directory must not widen it again.
  // Servers and the proxy each have their own.
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  const char* cert_dir = std::getenv("SSL_CERT_DIR");
  if (cert_file != nullptr && *cert_file == '\0') cert_file = nullptr;
  if (cert_dir != nullptr && *cert_dir == '\0') cert_dir = nullptr;
  const std::pair<const std::string*, std::pair<CURLoption, CURLoption>> trusts[] = {
      {&transport.ca_file, {CURLOPT_CAINFO, CURLOPT_CAPATH}},
      {&transport.proxy_ca_file, {CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}},
  };
  for (const auto& [bundle, options] : trusts) {
    const auto [file_option, dir_option] = options;
    if (!bundle->empty()) {
      curl_easy_setopt(h, file_option, bundle->c_str());
      curl_easy_setopt(h, dir_option, nullptr);
      continue;
    }
    if (cert_file != nullptr) curl_easy_setopt(h, file_option, cert_file);
    if (cert_dir != nullptr) curl_easy_setopt(h, dir_option, cert_dir);
  }
  if (!transport.client_cert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, transport.client_cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, transport.client_key.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (transport.proxy) curl_easy_setopt(h, CURLOPT_PROXY, transport.proxy->c_str());
  if (transport.max_receive_rate > 0) {
    // Smaller reads under a limit, so that each waits for a fraction of a second, not seconds.
    curl_easy_setopt(
        h, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::clamp<uint64_t>(transport.max_receive_rate / 8,
                                               kSmallestReceiveBuffer, kReceiveBufferSize)));
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, LimitReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transport.max_receive_rate);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl says only in its debug stream whether the request went to a proxy: verbose, to a
  // callback of ours, never to standard error.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &hop);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  if (stall > std::chrono::seconds::zero()) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  }

  const std::string& method = target.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (target.body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(target.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, target.body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return {};
}

HttpClient::Impl::Transfer HttpClient::Impl::Run(const Context& ctx, Clock::time_point deadline,
                                                 Pace& pace) {
  Transfer out;
  Attachment attached(multi.get(), easy.get());
  if (!attached.ok()) {
    out.ended = Ended::kMultiFailed;
    return out;
  }
  for (;;) {
    if (pace.resume_at && Clock::now() >= *pace.resume_at) {
      pace.resume_at.reset();
      // Hands the chunk that waited to the body callback at once, which may pause again.
      curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      out.ended = Ended::kMultiFailed;
      return out;
    }
    if (running == 0) break;
    if (auto err = ctx.Err()) {
      out.ended = Ended::kCanceled;
      out.ctx_error = std::move(err);
      return out;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      out.ended = Ended::kTimedOut;
      return out;
    }
    const auto until = pace.resume_at ? std::min(deadline, *pace.resume_at) : deadline;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    wait = std::max<long long>(wait, 0);
    int wait_ms = static_cast<int>(std::min<long long>(wait, INT_MAX));
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      out.ended = Ended::kMultiFailed;
      return out;
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) out.code = msg->data.result;
  }
  return out;
}

Error HttpClient::Impl::TransferError(const std::string& prefix, const Transfer& transfer,
                                      const Hop& hop, const Context& ctx, bool client_limit_first) {
  const char* phase = hop.headers_done ? " while reading body" : " while awaiting headers";
  auto limit_error = [&] {
    if (!client_limit_first) {
      if (auto err = ctx.Err()) return Error(prefix + err->message(), err->kind());
    }
    return Error(prefix + "timeout of " + FormatDuration(timeout) + " exceeded" + phase,
                 ErrorKind::kDeadlineExceeded);
  };
  switch (transfer.ended) {
    case Ended::kCanceled:
      return Error(prefix + transfer.ctx_error->message(), transfer.ctx_error->kind());
    case Ended::kTimedOut:
      return limit_error();
    case Ended::kMultiFailed:
      return Error(prefix + "transfer could not be driven");
    case Ended::kDone:
      break;
  }
  switch (transfer.code) {
    case CURLE_OPERATION_TIMEDOUT:
      // No time limit of libcurl's own is set but the low-speed one.
      if (stall > std::chrono::seconds::zero()) {
        return Error(prefix + "no data received for " + FormatDuration(stall) + phase,
                     ErrorKind::kDeadlineExceeded);
      }
      return limit_error();
    case CURLE_PARTIAL_FILE:
      return Error(prefix + "unexpected EOF");
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) return Error(prefix + "connect: " + ErrnoText(static_cast<int>(os_errno)));
      break;
    }
    default:
      break;
  }
  std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(transfer.code);
  return Error(prefix + LowerFirst(RedactCredentials(reason)));
}

namespace {

// Every error of a request starts by naming it: `Get "URL": `.
std::string RequestPrefix(const std::string& method, const std::string& url) {
  return MethodWord(method) + " " + QuoteText(RedactURL(url)) + ": ";
}

}  // namespace

Result<HttpClient::Impl::Target> HttpClient::Impl::FirstTarget(const HttpRequest& request) const {
  Target target;
  target.method = request.method.empty() ? "GET" : request.method;
  target.url = request.url;
  auto parsed = Parse(target.method, target.url, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  target.parsed = std::move(*parsed);
  target.body = request.body ? &*request.body : nullptr;

  const std::string prefix = RequestPrefix(target.method, target.url);
  if (!IsToken(target.method)) return Fail(prefix + "invalid method " + QuoteText(target.method));
  for (const HttpHeader& header : request.headers) {
    if (header.name.empty() || !ValidHeaderText(header.name) ||
        header.name.find_first_of(" \t:") != std::string::npos) {
      return Fail(prefix + "invalid header field name " + QuoteText(header.name));
    }
    if (!ValidHeaderText(header.value)) {
      return Fail(prefix + "invalid header field value for " + QuoteText(header.name));
    }
  }
  return target;
}

Status HttpClient::Impl::FollowRedirect(Target& target, const std::string& first_host) {
  long code = 0;
  char* location = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) {
    return Fail(RequestPrefix(target.method, target.url) + "redirect without a usable Location");
  }
  std::string next_url = location;
  std::string next_method = target.method;
  const std::string* next_body = target.body;
  if (code == 301 || code == 302 || code == 303) {
    if (next_method != "HEAD") next_method = "GET";
    next_body = nullptr;
  }
  auto next_parsed = Parse(next_method, next_url, true);
  if (!next_parsed) return std::unexpected(std::move(next_parsed.error()));
  // The secret never travels in clear once the chain had TLS, even to the same host.
  const bool downgrade = SchemeOf(target.url) == "https" && SchemeOf(next_url) == "http";
  // Set before the next transfer configures the handle; the old URL handle is then unused.
  target.method = std::move(next_method);
  target.url = std::move(next_url);
  target.parsed = std::move(*next_parsed);
  target.body = next_body;
  if (downgrade || !IsSameOrSubdomain(ascii::ToLower(UrlPart(target.parsed.get(), CURLUPART_HOST)),
                                      first_host)) {
    target.drop_authorization = true;
  }
  return {};
}

Result<int> HttpClient::Impl::Do(const Context& ctx, const HttpRequest& request,
                                 ResponseSink& sink) {
  // A limit of zero or less, or one beyond the clock's range, means no limit of the client's.
  const auto limit = request.deadline                             ? *request.deadline
                     : timeout > std::chrono::nanoseconds::zero() ? Later(Clock::now(), timeout)
                                                                  : Clock::time_point::max();
  const auto ctx_deadline = ctx.Deadline();
  const bool client_limit_first = !ctx_deadline || limit <= *ctx_deadline;
  const auto deadline = client_limit_first ? limit : *ctx_deadline;

  last_proxy.clear();
  Result<Target> first = FirstTarget(request);
  if (!first) return std::unexpected(std::move(first.error()));
  Target target = std::move(*first);
  const std::string first_host = ascii::ToLower(UrlPart(target.parsed.get(), CURLUPART_HOST));
  auto prefix = [&] { return RequestPrefix(target.method, target.url); };

  if (!multi) multi.reset(curl_multi_init());
  if (!easy) easy.reset(curl_easy_init());
  if (!multi || !easy) return Fail(prefix() + "cannot initialise the HTTP transport");
  // curl_multi_wakeup is safe from any thread; the registration ends before `multi` can go.
  Context::Registration wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });

  Pace pace;
  pace.rate = transport.max_receive_rate;
  for (int redirects = 0;; ++redirects) {
    if (auto err = ctx.Err()) return Fail(Error(prefix() + err->message(), err->kind()));
    if (Clock::now() >= deadline) {
      Transfer timed_out{Ended::kTimedOut, CURLE_OK, std::nullopt};
      return Fail(TransferError(prefix(), timed_out, Hop{}, ctx, client_limit_first));
    }
    Hop hop;
    hop.sink = &sink;
    hop.pace = &pace;
    hop.easy = easy.get();
    SlistPtr headers;
    if (auto st = Configure(target, request, hop, headers); !st) {
      return Fail(prefix() + st.error().message());
    }
    Transfer transfer = Run(ctx, deadline, pace);
    last_proxy.clear();
    if (hop.proxied) {
      last_proxy = ProxyName(transport.proxy && !transport.proxy->empty()
                                 ? *transport.proxy
                                 : EnvironmentProxy(SchemeOf(target.url).value_or("")));
    }

    if (hop.sink_error) return Fail(std::move(*hop.sink_error));
    if (hop.skip_body) return hop.status;
    if (transfer.ended != Ended::kDone || transfer.code != CURLE_OK) {
      return Fail(TransferError(prefix(), transfer, hop, ctx, client_limit_first));
    }
    if (!hop.redirect) {
      if (!hop.headers_done) return Fail(prefix() + "response ended without a status");
      return hop.status;
    }
    if (redirects == kMaxRedirects) {
      return Fail(prefix() + "stopped after " + std::to_string(kMaxRedirects + 1) + " redirects");
    }
    if (Status followed = FollowRedirect(target, first_host); !followed) {
      return std::unexpected(std::move(followed.error()));
    }
  }
}

HttpClient::HttpClient(std::chrono::nanoseconds timeout) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->timeout = timeout;
  impl_->multi.reset(curl_multi_init());
  impl_->easy.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

std::chrono::nanoseconds HttpClient::timeout() const {
  return impl_->timeout;
}

void HttpClient::SetStallLimit(std::chrono::nanoseconds stall) {
  impl_->stall = stall > std::chrono::nanoseconds::zero()
                     ? std::chrono::ceil<std::chrono::seconds>(stall)
                     : std::chrono::seconds::zero();
}

const std::string& HttpClient::LastProxy() const {
  return impl_->last_proxy;
}

std::string ProxyNote(int status, std::string_view proxy) {
  if (proxy.empty()) return "";
  // 407 is the proxy's own answer; any other may be the server's or the proxy's.
  return (status == 407 ? " from the proxy " : " through the proxy ") + std::string(proxy);
}

void HttpClient::SetTransport(HttpTransport transport) {
  impl_->transport = std::move(transport);
}

Result<int> HttpClient::Do(const Context& ctx, const HttpRequest& request, ResponseSink& sink) {
  return impl_->Do(ctx, request, sink);
}

Result<HttpClient::Response> HttpClient::Fetch(const Context& ctx, const HttpRequest& request,
                                               size_t max_body) {
  class Collect : public ResponseSink {
   public:
    Collect(Response& out, size_t max_body, const HttpRequest& request)
        : out_(out), max_body_(max_body), request_(request) {}
    Result<bool> OnStatus(int status, std::optional<uint64_t> length) override {
      out_.status = status;
      if (!IsSuccessStatus(status)) return false;
      if (length && *length > max_body_) return Fail(TooLarge());
      return true;
    }
    Status OnData(std::span<const char> chunk) override {
      if (chunk.size() > max_body_ - out_.body.size()) return Fail(TooLarge());
      out_.body.append(chunk.data(), chunk.size());
      return {};
    }

   private:
    Error TooLarge() const {
      return Error(RequestPrefix(request_.method.empty() ? "GET" : request_.method, request_.url) +
                   "response body exceeds the limit of " + std::to_string(max_body_) + " bytes");
    }

    Response& out_;
    size_t max_body_;
    const HttpRequest& request_;
  };
  Response response;
  Collect collect(response, max_body, request);
  auto status = Do(ctx, request, collect);
  if (!status) return std::unexpected(std::move(status.error()));
  response.status = *status;
  response.proxy = impl_->last_proxy;
  return response;
}

}  // namespace kolvo
