#include "base/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/flag.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"

namespace kolvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestHttpServer;

using testing::Flag;

struct Recorded {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;
};

// Keeps what the handlers saw, for the test thread to look at afterwards.
class Recorder {
 public:
  void Add(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
  }
  std::vector<Recorded> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Recorded> seen_;
};

std::optional<std::string> Header(const Recorded& r, const std::string& name) {
  auto it = r.headers.find(name);  // httplib compares header names without case
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

class RecordingSink : public ResponseSink {
 public:
  Result<bool> OnStatus(int status, std::optional<uint64_t> length) override {
    statuses.push_back(status);
    lengths.push_back(length);
    return accept_body;
  }
  Status OnData(std::span<const char> chunk) override {
    ++chunks;
    body.append(chunk.data(), chunk.size());
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }

  bool accept_body = true;
  std::optional<Error> fail_with;
  std::vector<int> statuses;
  std::vector<std::optional<uint64_t>> lengths;
  std::string body;
  int chunks = 0;
};

// Enough for every small body these tests fetch.
constexpr size_t kLimit = 1 << 20;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

HttpRequest Get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Releases stalled handlers before the servers (declared below) stop and join them.
  ~HttpClientTest() override { release_.Set(); }

  void ServeRecorded(TestHttpServer& s) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      recorder_.Add(req);
      res.set_content("ok:" + req.path, "text/plain");
    };
    s.server().Get(".*", record);
    s.server().Post(".*", record);
    s.server().Put(".*", record);
    s.server().Delete(".*", record);
  }

  Flag release_;
  Recorder recorder_;
  TestHttpServer server_;
};

TEST_F(HttpClientTest, RequestArrivesAsSent) {
  ServeRecorded(server_);
  server_.Start();
  HttpClient client(5s);
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const Case cases[] = {{"GET", std::nullopt},
                        {"POST", R"({"status":"healthy"})"},
                        {"PUT", "x"},
                        {"DELETE", std::nullopt},
                        {"HEAD", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest req{c.method,
                    server_.URL("/api/" + c.method + "?q=a%20b+c"),
                    {{"Authorization", "Bearer s3cret"}, {"X-Kolvo-Node-Id", "12"}},
                    c.body};
    RecordingSink sink;
    auto status = client.Do(Context::Background(), req, sink);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(sink.statuses, std::vector<int>{200});
    EXPECT_EQ(sink.body, c.method == "HEAD" ? "" : "ok:/api/" + c.method);
  }
  auto seen = recorder_.All();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    const Recorded& r = seen[i];
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.method, cases[i].method);
    EXPECT_EQ(r.path, "/api/" + cases[i].method);
    EXPECT_EQ(r.body, cases[i].body.value_or(""));
    EXPECT_EQ(Header(r, "Authorization"), "Bearer s3cret");
    EXPECT_EQ(Header(r, "X-Kolvo-Node-Id"), "12");
    // Nothing of the client's own besides what HTTP needs.
    EXPECT_EQ(Header(r, "User-Agent"), std::nullopt);
    EXPECT_EQ(Header(r, "Content-Type"), std::nullopt);
    EXPECT_EQ(Header(r, "Expect"), std::nullopt);
    if (cases[i].body) {
      EXPECT_EQ(Header(r, "Content-Length"), std::to_string(cases[i].body->size()));
    }
  }
}

TEST_F(HttpClientTest, CallerContentTypeIsSentAndConnectionsAreReused) {
  ServeRecorded(server_);
  server_.Start();
  HttpClient client(5s);
  HttpRequest req{"POST", server_.URL("/status"), {{"Content-Type", "application/json"}}, "{}"};
  for (int i = 0; i < 2; ++i) {
    auto res = client.Fetch(Context::Background(), req, kLimit);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "ok:/status");
  }
  auto seen = recorder_.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Header(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "a second connection was opened";
}

TEST_F(HttpClientTest, StatusCodesPassThroughAndFetchReadsOnlySuccessBodies) {
  server_.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // A 3xx without Location is not a redirect: it is the answer.
    if (res.status != 204 && res.status != 304) res.set_content("body", "text/plain");
  });
  server_.Start();
  HttpClient client(5s);
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{200, "body"}, Case{201, "body"}, Case{204, ""}, Case{302, ""},
                        Case{304, ""}, Case{404, ""}, Case{503, ""}}) {
    SCOPED_TRACE(c.status);
    auto res = client.Fetch(Context::Background(),
                            Get(server_.URL("/status/" + std::to_string(c.status))), kLimit);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_F(HttpClientTest, LargeBodyIsStreamedInOrder) {
  const std::string payload = Pattern(24 << 20);
  server_.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(payload.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(payload.data() + offset,
                                                 std::min<size_t>(length, 300000));
                             });
  });
  server_.Start();
  HttpClient client(30s);
  RecordingSink sink;
  auto status = client.Do(Context::Background(), Get(server_.URL("/big")), sink);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_GT(sink.chunks, 1);
  EXPECT_TRUE(sink.body == payload) << "body differs; got " << sink.body.size() << " bytes";
}

TEST_F(HttpClientTest, SinkControlsTheTransfer) {
  const std::string payload = Pattern(8 << 20);
  server_.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server_.Start();
  HttpClient client(30s);

  // OnStatus false: the status comes back, the body is never handed over.
  RecordingSink skip;
  skip.accept_body = false;
  auto status = client.Do(Context::Background(), Get(server_.URL("/big")), skip);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(skip.chunks, 0);

  // A sink error ends the transfer and comes back as it was made.
  RecordingSink failing;
  failing.fail_with = Error("write /tmp/x.tmp: no space left on device", ErrorKind::kCanceled);
  auto failed = client.Do(Context::Background(), Get(server_.URL("/big")), failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "write /tmp/x.tmp: no space left on device");
  EXPECT_EQ(failed.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(failing.chunks, 1);

  // The client still works afterwards.
  auto again = client.Fetch(Context::Background(), Get(server_.URL("/big")), payload.size());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body.size(), payload.size());
}

TEST_F(HttpClientTest, FetchKeepsNoBodyBeyondItsLimit) {
  server_.server().Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), ' '), "application/json");
  });
  // White space for ever, without a length: only the bytes that arrive can tell.
  server_.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string kBlanks(64 << 10, ' ');
      return sink.write(kBlanks.data(), kBlanks.size());
    });
  });
  // A redirect whose own body is larger than the limit: it is dropped, not kept.
  server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/sized/10", 302);
    res.set_content(std::string(5000, 'r'), "text/plain");
  });
  server_.Start();
  HttpClient client(30s);
  constexpr size_t kSmall = 1000;

  struct Case {
    std::string path;
    size_t body;  // the size kept, when the fetch succeeds
    bool fits;
  };
  const Case cases[] = {
      {"/sized/1000", 1000, true},
      {"/sized/1001", 0, false},
      {"/endless", 0, false},
      {"/moved", 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server_.URL(c.path);
    auto res = client.Fetch(Context::Background(), Get(url), kSmall);
    if (c.fits) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body.size(), c.body);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(),
                "Get \"" + url + "\": response body exceeds the limit of 1000 bytes");
    }
  }

  // Sinks learn the announced length, when there is one.
  RecordingSink sized, endless;
  sized.accept_body = endless.accept_body = false;
  ASSERT_TRUE(client.Do(Context::Background(), Get(server_.URL("/sized/1234")), sized));
  ASSERT_TRUE(client.Do(Context::Background(), Get(server_.URL("/endless")), endless));
  EXPECT_EQ(sized.lengths, std::vector<std::optional<uint64_t>>{1234});
  EXPECT_EQ(endless.lengths, std::vector<std::optional<uint64_t>>{std::nullopt});
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeBody) {
  server_.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write("first", 5);
                               release_.WaitFor(20s);
                               return false;
                             });
  });
  server_.Start();
  const std::string url = server_.URL("/slow");

  // The client's own limit.
  HttpClient client(300ms);
  RecordingSink sink;
  auto start = std::chrono::steady_clock::now();
  auto status = client.Do(Context::Background(), Get(url), sink);
  ASSERT_FALSE(status.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(status.error().message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(status.error().message(), HasSubstr("timeout"));
  EXPECT_EQ(status.error().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(sink.body, "first");

  // A context deadline shorter than the limit.
  HttpClient patient(1h);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  RecordingSink sink2;
  status = patient.Do(ctx, Get(url), sink2);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_EQ(status.error().kind(), ErrorKind::kDeadlineExceeded);
}

TEST_F(HttpClientTest, CancelEndsAStalledRequestPromptly) {
  Flag received;
  auto stall = [&](const httplib::Request&, httplib::Response& res) {
    received.Set();
    release_.WaitFor(30s);
    res.set_content("late", "text/plain");
  };
  server_.server().Get("/stall", stall);
  server_.server().Post("/stall", stall);
  server_.Start();
  HttpClient client(1h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    if (received.WaitFor(20s)) cancel();
  });
  RecordingSink sink;
  auto start = std::chrono::steady_clock::now();
  auto status = client.Do(ctx, {"POST", server_.URL("/stall"), {}, "payload"}, sink);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Post \"" + server_.URL("/stall") + "\": context canceled");
  EXPECT_EQ(status.error().kind(), ErrorKind::kCanceled);
  EXPECT_LT(took, 10s);  // the stall would have lasted until teardown
  EXPECT_TRUE(sink.statuses.empty());

  // Already cancelled: nothing is sent.
  status = client.Do(ctx, Get(server_.URL("/stall")), sink);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::kCanceled);
}

// A cancel during a host name lookup that the name server never answers ends the request at
// once, not after the resolver's time-outs. Needs a private mount namespace (root) to point the
// resolver at a silent server; the check runs in a forked child that exits 0 on success.
TEST(HttpResolveTest, CancelDuringAHangingLookupIsPrompt) {
  testing::TempDir dir;
  const std::string conf = dir.Join("resolv.conf");
  testing::WriteFile(conf, "nameserver 127.0.0.77\noptions timeout:30 attempts:1\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sockaddr_in silent{};
    silent.sin_family = AF_INET;
    silent.sin_port = htons(53);
    silent.sin_addr.s_addr = htonl(0x7f00004d);  // 127.0.0.77: bound, never read
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::bind(udp, reinterpret_cast<sockaddr*>(&silent), sizeof silent) != 0) {
      ::_exit(77);
    }
    HttpClient client(1h);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(200ms);
      c();
    });
    RecordingSink sink;
    const auto start = std::chrono::steady_clock::now();
    auto status = client.Do(ctx, Get("http://release.kolvo.test/x"), sink);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    const bool ok = !status && status.error().kind() == ErrorKind::kCanceled && took < 15s;
    ::_exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(HttpClientTest, BodyShorterThanItsLengthFails) {
  server_.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;  // drops the connection
    });
  });
  server_.Start();
  HttpClient client(5s);
  RecordingSink sink;
  auto status = client.Do(Context::Background(), Get(server_.URL("/short")), sink);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Get \"" + server_.URL("/short") + "\": unexpected EOF");
}

TEST_F(HttpClientTest, NineRedirectsAreFollowedAndTheTenthFails) {
  std::atomic<int> hits = 0;
  // /hop/N redirects N more times (relative Location), then answers.
  server_.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), left % 2 ? 302 : 307);
      res.set_content("redirect body", "text/plain");
    }
  });
  server_.server().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  server_.Start();
  HttpClient client(5s);

  RecordingSink sink;
  auto status = client.Do(Context::Background(), Get(server_.URL("/hop/9")), sink);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(sink.statuses, std::vector<int>{200});
  EXPECT_EQ(sink.body, "arrived");
  EXPECT_EQ(hits.load(), 10);

  // Only HTTP and HTTPS are followed.
  RecordingSink sink3;
  status = client.Do(Context::Background(), Get(server_.URL("/elsewhere")), sink3);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  EXPECT_TRUE(sink3.statuses.empty());

  hits = 0;
  RecordingSink sink2;
  status = client.Do(Context::Background(), Get(server_.URL("/hop/10")), sink2);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), StartsWith("Get \"" + server_.URL("/hop/1") + "\": "));
  EXPECT_THAT(status.error().message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(hits.load(), 10);
  EXPECT_TRUE(sink2.statuses.empty());
}

TEST_F(HttpClientTest, RedirectChangesMethodAsItsCodeSays) {
  server_.server().Post(R"(/from/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/to", std::stoi(req.matches[1]));
  });
  server_.server().Put(R"(/from/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/to", std::stoi(req.matches[1]));
  });
  server_.server().Get(R"(/from/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/to", std::stoi(req.matches[1]));
  });
  ServeRecorded(server_);  // after the routes above, which httplib tries first
  server_.Start();
  HttpClient client(5s);
  struct Case {
    std::string method;
    int code;
    std::string want_method;
    std::string want_body;
  };
  const Case cases[] = {
      {"POST", 301, "GET", ""},  {"POST", 302, "GET", ""},        {"POST", 303, "GET", ""},
      {"PUT", 303, "GET", ""},   {"POST", 307, "POST", "report"}, {"PUT", 308, "PUT", "report"},
      {"HEAD", 303, "HEAD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    std::optional<std::string> body;
    if (c.method != "HEAD") body = "report";
    auto status = client.Fetch(
        Context::Background(),
        {c.method, server_.URL("/from/" + std::to_string(c.code)), {{"X-Keep", "yes"}}, body},
        kLimit);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->status, 200);
    auto seen = recorder_.All();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.want_method);
    EXPECT_EQ(seen.back().path, "/to");
    EXPECT_EQ(seen.back().body, c.want_body);
    EXPECT_EQ(Header(seen.back(), "X-Keep"), "yes");
  }
}

TEST_F(HttpClientTest, AuthorizationStaysWithTheFirstHostAndItsSubdomains) {
  TestHttpServer other;  // same machine, another port
  ServeRecorded(other);
  other.Start();
  // /go?to=A&to=B... redirects to A carrying the rest of the list.
  server_.server().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    auto count = req.get_param_value_count("to");
    std::string next = req.get_param_value("to", 0);
    if (count > 1) {
      next += "?";
      for (size_t i = 1; i < count; ++i) {
        next += (i > 1 ? "&to=" : "to=") + req.get_param_value("to", i);
      }
    }
    res.set_redirect(next, 302);
  });
  ServeRecorded(server_);
  server_.Start();
  const std::string port = std::to_string(server_.port());
  const std::string other_port = std::to_string(other.port());
  HttpClient client(5s);
  struct Case {
    std::string name;
    std::string start;  // host of the first request
    std::vector<std::string> chain;
    bool keeps_authorization;
  };
  const std::string land = "/landing";
  const Case cases[] = {
      {"same host", "127.0.0.1", {"http://127.0.0.1:" + port + land}, true},
      {"same host, other port", "127.0.0.1", {"http://127.0.0.1:" + other_port + land}, true},
      {"other host", "127.0.0.1", {"http://localhost:" + port + land}, false},
      {"other host and back",
       "127.0.0.1",
       {"http://localhost:" + port + "/go", "http://127.0.0.1:" + port + land},
       false},
      {"subdomain", "localhost", {"http://api.LocalHost:" + port + land}, true},
      {"parent domain", "api.localhost", {"http://localhost:" + port + land}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = "http://" + c.start + ":" + port + "/go?";
    for (size_t i = 0; i < c.chain.size(); ++i) {
      url += (i ? "&to=" : "to=") + c.chain[i];
    }
    auto res = client.Fetch(
        Context::Background(),
        {"GET", url, {{"Authorization", "Bearer s3cret"}, {"X-Other", "1"}}, std::nullopt}, kLimit);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "ok:" + land);
    auto seen = recorder_.All();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, land);
    EXPECT_EQ(Header(seen.back(), "X-Other"), "1");
    if (c.keeps_authorization) {
      EXPECT_EQ(Header(seen.back(), "Authorization"), "Bearer s3cret");
    } else {
      EXPECT_EQ(Header(seen.back(), "Authorization"), std::nullopt);
    }
  }
}

TEST(HttpErrorTest, ErrorsNameTheMethodAndTheRedactedURL) {
  int port;
  {
    TestHttpServer closed;
    closed.Start();
    port = closed.port();
  }  // nothing listens there any more
  const std::string hostport = "127.0.0.1:" + std::to_string(port);
  HttpClient client(5s);
  struct Case {
    std::string method;
    std::string url;
    std::string want_prefix;
    std::string want_reason;
    std::vector<HttpHeader> headers = {};
  };
  const Case cases[] = {
      {"GET", "http://" + hostport + "/x",
       "Get \"http://" + hostport + "/x\": ", "connection refused"},
      {"POST", "http://node:pa55@" + hostport + "/x?k=v",
       "Post \"http://node:***@" + hostport + "/x?k=v\": ", "connection refused"},
      {"GET", "/relative", "Get \"/relative\": ", "unsupported protocol scheme \"\""},
      {"GET", "", "Get \"\": ", "unsupported protocol scheme \"\""},
      {"HEAD", "ftp://example.invalid/x",
       "Head \"ftp://example.invalid/x\": ", "unsupported protocol scheme \"ftp\""},
      {"GET", "http://[::1/x", "parse \"http://[::1/x\": ", ""},
      {"GET", "http://", "parse \"http://\": ", ""},
      {"GET", "http://host:99999/", "parse \"http://host:99999/\": ", ""},
      {"GET", "https://u:secret@exa mple.com/", "parse \"https://u:***@exa mple.com/\": ", ""},
      // A header that would smuggle another header or request is refused before sending.
      {"GET",
       "http://" + hostport + "/x",
       "Get \"http://" + hostport + "/x\": ",
       "invalid header field value for \"Authorization\"",
       {{"Authorization", "Bearer a\r\nX-Admin: 1"}}},
      {"GET",
       "http://" + hostport + "/x",
       "Get \"http://" + hostport + "/x\": ",
       "invalid header field name",
       {{"X Bad", "1"}}},
      {"GET /x HTTP/1.1\r\n", "http://" + hostport + "/x", "", "invalid method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingSink sink;
    auto status =
        client.Do(Context::Background(), {c.method, c.url, c.headers, std::nullopt}, sink);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(status.error().message(), HasSubstr(c.want_reason));
    EXPECT_GT(status.error().message().size(), c.want_prefix.size()) << "no reason given";
    EXPECT_THAT(status.error().message(), ::testing::Not(HasSubstr("pa55")));
    EXPECT_EQ(status.error().kind(), ErrorKind::kOther);
  }
}

TEST(HttpErrorTest, RedactURLHidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host/p", "https://user:***@host/p"},
      {"https://user:@host", "https://user:***@host"},
      {"https://user@host/p", "https://user@host/p"},
      {"https://host/p?a=b:c@d", "https://host/p?a=b:c@d"},
      {"http://u:p:q@host:8080/x@y", "http://u:***@host:8080/x@y"},
      {"/relative:x@y", "/relative:x@y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(RedactURL(in), want) << in;
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
struct TestCertificate {
  std::string cert_path;
  std::string key_path;
  unsigned long subject_hash = 0;
};

TestCertificate MakeCertificate(const testing::TempDir& dir) {
  TestCertificate out{dir.Join("cert.pem"), dir.Join("key.pem")};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  out.subject_hash = X509_subject_name_hash(cert);
  FILE* f = std::fopen(out.cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(out.key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// An https server on 127.0.0.1 with `cert`, answering GET /x with `handler` on a thread of its
// own until it goes away.
class TlsServer {
 public:
  TlsServer(const TestCertificate& cert, httplib::Server::Handler handler)
      : server_(cert.cert_path.c_str(), cert.key_path.c_str()) {
    server_.Get("/x", std::move(handler));
    if (server_.is_valid()) port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool running() const { return port_ > 0; }
  // "https://127.0.0.1:PORT/x"
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Sets an environment variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Unsets every proxy variable libcurl reads for the scope, so that the host's own settings do not
// decide a test.
class NoEnvironmentProxies {
 public:
  NoEnvironmentProxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      unset_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

// A proxy that libcurl cannot use makes it quote the proxy's URL whole in its error, from the
// transport or from the environment alike; the password is never part of what Do() returns, not
// even one with a blank, "#" or "/" that leaves the URL unreadable.
TEST(HttpErrorTest, ProxyPasswordsNeverReachAnError) {
  NoEnvironmentProxies clean;
  const std::string url = "http://127.0.0.1:9/x";
  struct Case {
    const char* name;
    std::string proxy;
    std::vector<std::string> secret_parts;  // none may appear
    const char* reason;                     // what libcurl says, in part
  };
  const Case cases[] = {
      {"scheme",
       "ftp://updater:S3CRET-PW@127.0.0.1:18402",
       {"S3CRET"},
       "unsupported proxy scheme for 'ftp://updater:***@127.0.0.1:18402'"},
      {"blank",
       "http://updater:Zq8Lm Kt4Wx@127.0.0.1:18402",
       {"Zq8Lm", "Kt4Wx"},
       "unsupported proxy syntax in 'http://updater:***@127.0.0.1:18402'"},
      {"hash",
       "http://updater:Zq8Lm#Kt4Wx@127.0.0.1:18402",
       {"Zq8Lm", "Kt4Wx"},
       "unsupported proxy syntax in 'http://updater:***@127.0.0.1:18402'"},
      {"slash",
       "http://updater:Zq8Lm/Kt4Wx@127.0.0.1:18402",
       {"Zq8Lm", "Kt4Wx"},
       "unsupported proxy syntax in 'http://updater:***@127.0.0.1:18402'"},
      {"socks",
       "socks5h://updater:Zq8Lm Kt4Wx@127.0.0.1:18402",
       {"Zq8Lm", "Kt4Wx"},
       "unsupported proxy syntax in 'socks5h://updater:***@127.0.0.1:18402'"},
  };
  for (const Case& c : cases) {
    for (const bool from_environment : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_environment ? " from http_proxy" : " given"));
      std::optional<ScopedEnv> env;
      HttpClient client(5s);
      if (from_environment) {
        env.emplace("http_proxy", c.proxy);
      } else {
        HttpTransport transport;
        transport.proxy = c.proxy;
        client.SetTransport(transport);
      }
      RecordingSink sink;
      auto status = client.Do(Context::Background(), Get(url), sink);
      ASSERT_FALSE(status.has_value());
      const std::string& message = status.error().message();
      EXPECT_THAT(message, StartsWith("Get \"" + url + "\": "));
      EXPECT_THAT(message, HasSubstr(c.reason));
      for (const std::string& part : c.secret_parts)
        EXPECT_THAT(message, ::testing::Not(HasSubstr(part)));
    }
  }
}

// The environment's proxy variables are checked as a configured proxy is, in the order libcurl
// reads them, and a problem names the variable, never its value.
TEST(HttpProxyTest, EnvironmentProxiesAreCheckedAsLibcurlReadsThem) {
  NoEnvironmentProxies clean;
  const std::string bad = "ftp://u:Zq8Lm@proxy:21";
  const std::string scheme_problem =
      " invalid: unsupported proxy scheme \"ftp\" (http, https, socks4, socks4a, socks5 or "
      "socks5h)";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"good ones",
       {{"http_proxy", "http://u:p@proxy:3128"},
        {"https_proxy", "proxy.example.com:3128"},
        {"all_proxy", "socks5h://proxy:1080/"}},
       {}},
      {"http_proxy", {{"http_proxy", bad}}, {"environment variable http_proxy" + scheme_problem}},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", bad}},
       {"environment variable HTTPS_PROXY" + scheme_problem}},
      {"password with a blank",
       {{"https_proxy", "http://u:Zq8Lm Kt4@proxy:3128"}},
       {"environment variable https_proxy invalid: not a valid URL: Bad password"}},
      {"all_proxy serves both schemes, reported once",
       {{"all_proxy", bad}},
       {"environment variable all_proxy" + scheme_problem}},
      {"ALL_PROXY", {{"ALL_PROXY", bad}}, {"environment variable ALL_PROXY" + scheme_problem}},
      // libcurl never reads these: HTTP_PROXY for security, the others shadowed.
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", bad}, {"https_proxy", ""}}, {}},
      {"shadowed",
       {{"https_proxy", "http://proxy:1"},
        {"HTTPS_PROXY", bad},
        {"http_proxy", ""},
        {"all_proxy", bad}},
       {}},
      {"empty means none", {{"http_proxy", ""}, {"https_proxy", ""}, {"all_proxy", bad}}, {}},
      {"no proxy for anything", {{"http_proxy", bad}, {"no_proxy", "*"}}, {}},
      {"no_proxy for some hosts",
       {{"http_proxy", bad}, {"NO_PROXY", "example.com"}},
       {"environment variable http_proxy" + scheme_problem}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env)
      set.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    const std::vector<std::string> got = EnvironmentProxyProblems();
    EXPECT_EQ(got, c.want);
    for (const std::string& problem : got)
      EXPECT_THAT(problem, ::testing::Not(HasSubstr("Zq8Lm")));
  }
}

TEST(HttpTlsTest, CertificatesAreVerifiedAgainstTheConfiguredTrust) {
  testing::TempDir dir;
  TestCertificate cert = MakeCertificate(dir);
  // A hashed directory as c_rehash lays it out.
  const std::string cert_dir = dir.Join("certs");
  ASSERT_EQ(mkdir(cert_dir.c_str(), 0755), 0);
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", cert.subject_hash);
  testing::WriteFile(cert_dir + hashed, testing::ReadFile(cert.cert_path));

  TlsServer server(cert, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  ASSERT_TRUE(server.running());
  const std::string url = server.URL();

  struct Case {
    std::string name;
    std::optional<std::string> cert_file, cert_dir;
    bool trusted;
  };
  const Case cases[] = {
      {"system trust only", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", cert.cert_path, std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, cert_dir, true},
      {"other SSL_CERT_DIR", std::nullopt, dir.path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv certs("SSL_CERT_DIR", c.cert_dir);
    HttpClient client(5s);
    auto res = client.Fetch(Context::Background(), Get(url), kLimit);
    if (c.trusted) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, "secure");
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_THAT(res.error().message(), StartsWith("Get \"" + url + "\": "));
      EXPECT_THAT(res.error().message(), HasSubstr("certificate"));
    }
  }
}

// An https proxy is verified against its own trust: the system's store (here SSL_CERT_FILE), or
// the transport's proxy bundle; the bundle for servers says nothing about it, either way.
TEST(HttpTlsTest, AnHttpsProxyIsVerifiedAgainstItsOwnTrust) {
  NoEnvironmentProxies clean;
  testing::TempDir proxy_dir, panel_dir;
  const TestCertificate proxy_cert = MakeCertificate(proxy_dir);
  const TestCertificate panel_cert = MakeCertificate(panel_dir);
  // Answers a forwarded request itself: what counts is that the TLS session to it was accepted.
  httplib::SSLServer proxy(proxy_cert.cert_path.c_str(), proxy_cert.key_path.c_str());
  ASSERT_TRUE(proxy.is_valid());
  proxy.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  const int port = proxy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running())
    std::this_thread::sleep_for(1ms);

  struct Case {
    const char* name;
    std::optional<std::string> system_store;  // SSL_CERT_FILE
    std::string ca_file, proxy_ca_file;
    bool trusted;
  };
  const Case cases[] = {
      {"system store with a private CA for servers", proxy_cert.cert_path, panel_cert.cert_path, "",
       true},
      {"proxy bundle", std::nullopt, panel_cert.cert_path, proxy_cert.cert_path, true},
      {"the servers' bundle is not the proxy's", std::nullopt, proxy_cert.cert_path, "", false},
      {"the proxy bundle replaces the system store", proxy_cert.cert_path, "", panel_cert.cert_path,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.system_store);
    ScopedEnv certs("SSL_CERT_DIR", panel_dir.path());  // holds no hashed certificate
    HttpClient client(5s);
    HttpTransport transport;
    transport.proxy = "https://127.0.0.1:" + std::to_string(port);
    transport.ca_file = c.ca_file;
    transport.proxy_ca_file = c.proxy_ca_file;
    client.SetTransport(transport);
    auto res = client.Fetch(Context::Background(), Get("http://127.0.0.1:9/x"), kLimit);
    if (c.trusted) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, "via proxy");
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_THAT(res.error().message(), HasSubstr("certificate"));
    }
  }
  proxy.stop();
  thread.join();
}

TEST(HttpTlsTest, AuthorizationIsNotSentInClearAfterARedirectFromHttps) {
  testing::TempDir dir;
  TestCertificate cert = MakeCertificate(dir);
  ScopedEnv trust("SSL_CERT_FILE", cert.cert_path);
  Recorder recorder;
  auto record = [&recorder](const httplib::Request& req, httplib::Response& res) {
    recorder.Add(req);
    res.set_content("landed", "text/plain");
  };
  auto go = [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  };
  TestHttpServer plain;  // the same host, without TLS
  plain.server().Get("/landing", record);
  plain.server().Get("/go", go);
  plain.Start();

  httplib::SSLServer tls(cert.cert_path.c_str(), cert.key_path.c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/go", go);
  tls.Get("/landing", record);
  const int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { tls.listen_after_bind(); });
  while (!tls.is_running())
    std::this_thread::sleep_for(1ms);
  const std::string secure = "https://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string name;
    std::string start;
    bool keeps_authorization;
  };
  const Case cases[] = {
      {"https to https", secure + "/go?to=" + secure + "/landing", true},
      {"https to http", secure + "/go?to=" + plain.URL("/landing"), false},
      {"https to https to http",
       secure + "/go?to=" + secure + "/go%3Fto%3D" + plain.URL("/landing"), false},
      {"http to https", plain.URL("/go?to=" + secure + "/landing"), true},
  };
  HttpClient client(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res =
        client.Fetch(Context::Background(),
                     {"GET", c.start, {{"Authorization", "Bearer s3cret"}}, std::nullopt}, kLimit);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "landed");
    auto seen = recorder.All();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(Header(seen.back(), "Authorization"),
              c.keeps_authorization ? std::optional<std::string>("Bearer s3cret") : std::nullopt);
  }
  tls.stop();
  thread.join();
}

// Which proxy a response came through, named without its credentials: forwarded or through a
// CONNECT tunnel, configured or from the environment; nothing when it came directly, no_proxy
// and a transport that forbids a proxy included. Errors about a status say so after it.
TEST(HttpProxyTest, LastProxyNamesTheProxyAResponseCameThrough) {
  NoEnvironmentProxies clean;
  testing::TinyProxy proxy(testing::TinyProxyOptions{.user = "u", .password = "Pw7Zq"});
  const std::string with_credentials = "http://u:Pw7Zq@127.0.0.1:" + std::to_string(proxy.port());
  TestHttpServer server;
  server.server().Get("/x",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  server.Start();
  testing::TempDir dir;
  const TestCertificate cert = MakeCertificate(dir);
  ScopedEnv trust("SSL_CERT_FILE", cert.cert_path);
  TlsServer tls(cert, [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  ASSERT_TRUE(tls.running());
  const std::string secure = tls.URL();

  const struct {
    const char* name;
    std::optional<std::string> proxy;  // the transport's
    std::map<std::string, std::string> env;
    std::string url;
    std::string through;
  } kCases[] = {
      {"configured, forwarded", with_credentials, {}, server.URL("/x"), proxy.URL()},
      {"configured, tunnelled", with_credentials, {}, secure, proxy.URL()},
      {"from the environment, without a scheme",
       std::nullopt,
       {{"http_proxy", "u:Pw7Zq@127.0.0.1:" + std::to_string(proxy.port())}},
       server.URL("/x"),
       proxy.URL()},
      {"from the environment, for https",
       std::nullopt,
       {{"HTTPS_PROXY", with_credentials}},
       secure,
       proxy.URL()},
      {"no_proxy", with_credentials, {{"no_proxy", "127.0.0.1"}}, server.URL("/x"), ""},
      {"never a proxy", "", {{"http_proxy", with_credentials}}, server.URL("/x"), ""},
      {"none at all", std::nullopt, {}, server.URL("/x"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    HttpClient client(5s);
    HttpTransport transport;
    transport.proxy = c.proxy;
    client.SetTransport(transport);
    auto res = client.Fetch(Context::Background(), Get(c.url), kLimit);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->proxy, c.through);
    EXPECT_EQ(client.LastProxy(), c.through);
  }

  EXPECT_EQ(ProxyNote(401, "http://127.0.0.1:3128"), " through the proxy http://127.0.0.1:3128");
  EXPECT_EQ(ProxyNote(407, "http://127.0.0.1:3128"), " from the proxy http://127.0.0.1:3128");
  EXPECT_EQ(ProxyNote(407, ""), "");
}

}  // namespace
}  // namespace kolvo
