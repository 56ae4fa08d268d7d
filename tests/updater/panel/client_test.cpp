/*
 * Exercises the panel Client's update check and status report against a local HTTP server that
 * records the last request and answers with a status and body the test sets. PanelTest shares the
 * recorded request and the reply between the server's handler thread and the test under one mutex.
 * Each test builds a Client from the fixture's Config after SetUp has started the server. The
 * cases pin the request target and its query escaping, the identity headers and the JSON body.
 * They also pin how replies and non-2xx statuses turn into results or error texts, and how
 * transport failures, the reply size limit, the time limit and cancellation each end a call with
 * an error.
 */
#include "updater/panel/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/http_server.h"

namespace kolvo::updater {
namespace {

// Sent as the bearer token; the transport-error test also checks that no error text ever contains
// it.
constexpr const char* kSecret = "s3cret-node-token";
// These are the paths the client builds under the base path, with node_id 12 from SetUp in the
// middle; error texts for bad statuses carry them without the base path.
constexpr const char* kCheckPath = "/kolvo-node/api/v1/nodes/12/updates/check";
constexpr const char* kStatusPath = "/kolvo-node/api/v1/nodes/12/updates/status";

StatusReport WithStatus(std::string status) {
  StatusReport report;
  report.status = std::move(status);
  return report;
}

// What the panel saw of the last request.
struct Seen {
  // Counts every request, while the fields below are overwritten by each one, so a test sees the
  // total count but only the last request's content.
  int requests = 0;
  std::string method;
  std::string target;  // raw path and query as sent
  std::string body;
  httplib::Headers headers;

  // Returns the first value of the header, or an empty string when it is absent; count below tells
  // a missing header from a repeated one.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  size_t count(const std::string& name) const { return headers.count(name); }
};

// A panel on 127.0.0.1 that records each request and answers with a set status and body.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server's thread, hence the lock shared with Answer and SeenSoFar; it copies the
    // request and replies with whatever status and body were last set.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++seen_.requests;
      seen_.method = req.method;
      seen_.target = req.target;
      seen_.body = req.body;
      seen_.headers = req.headers;
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    // The pattern matches any path, so a wrongly built path still reaches the handler and is
    // caught by the target checks rather than by a 404.
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.Start();
    // The trailing slashes are deliberate: the tests expect the target to be /base followed
    // directly by the API path, so the client must join them with a single slash.
    config_.panel.api_base = server_.URL("/base///");
    config_.panel.timeout = "5s";
    config_.node.node_id = 12;
    config_.node.node_secret = kSecret;
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so the checks run on a snapshot that the handler cannot
  // change meanwhile.
  Seen SeenSoFar() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Each identity header must appear exactly once, and the node id must be the decimal text of
  // node_id.
  static void ExpectIdentity(const Seen& s) {
    EXPECT_EQ(s.Header("Authorization"), std::string("Bearer ") + kSecret);
    EXPECT_EQ(s.Header("X-Kolvo-Node-Id"), "12");
    EXPECT_EQ(s.Header("User-Agent"), "kolvo-node-updater");
    for (const char* name : {"Authorization", "X-Kolvo-Node-Id", "User-Agent"}) {
      EXPECT_EQ(s.count(name), 1u) << name;
    }
  }

  kolvo::testing::TestHttpServer server_;
  Config config_;
  std::mutex mu_;
  Seen seen_;
  // These defaults form an accepted reply, so tests that never call Answer see every call succeed.
  int status_ = 200;
  std::string body_ = R"({"ret":1})";
};

TEST_F(PanelTest, CheckRequestPathQueryAndHeaders) {
  struct Case {
    std::string version;
    std::string target;
  };
  // A blank or white-space-only version drops the query altogether. Any other version is sent
  // untrimmed and escaped, e.g. " 1.4.2 " becomes %201.4.2%20, while '+', '/' and ';' pass
  // unchanged.
  const Case cases[] = {
      {"1.4.2", std::string("/base") + kCheckPath + "?current_version=1.4.2"},
      {"", std::string("/base") + kCheckPath},
      {" \t", std::string("/base") + kCheckPath},
      {"1 2&3=4#5?6%7+8/9;",
       std::string("/base") + kCheckPath + "?current_version=1%202%263%3D4%235%3F6%257+8/9;"},
      {" 1.4.2 ", std::string("/base") + kCheckPath + "?current_version=%201.4.2%20"},
  };
  Client client(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(client.Check(Context::Background(), c.version).has_value());
    const Seen s = SeenSoFar();
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.body, "");
    EXPECT_EQ(s.count("Content-Type"), 0u);
    ExpectIdentity(s);
  }
}

// Only %, space, #, ?, & and = are escaped. The '+', '/', ';', the control byte and the high bytes
// pass as they are, and an existing %25 is escaped again to %2525.
TEST(UrlQueryEscapeTest, EscapesSixBytesOnce) {
  EXPECT_EQ(UrlQueryEscape("%25 #?&=+/;\x01\xC3\xA9"), "%2525%20%23%3F%26%3D+/;\x01\xC3\xA9");
}

TEST_F(PanelTest, CheckReplies) {
  // Replies are compared after NormalizeAction, so the expected values go through it too.
  UpdateAction empty = NormalizeAction(UpdateAction{});
  UpdateAction update = empty;
  update.action = "update";
  update.version = "2.0.0";
  update.download_url = "http://files/bin";
  update.sha256 = "abcd";
  UpdateAction capitals = empty;
  capitals.action = "update";

  struct Case {
    const char* name;
    std::string body;
    std::optional<UpdateAction> action;  // or the error below
    std::string error;
  };
  // Traced from the cases: any nonzero ret accepts, with action and sha256 trimmed and
  // lower-cased. Only ret 0 or a null body is refused, with msg after the colon, empty when
  // absent. Keys match whatever their case, and text after the first JSON value is ignored. A
  // value of the wrong type fails with a message naming its field path.
  const Case cases[] = {
      {"accepted without data", R"({"ret":1})", empty, ""},
      {"negative ret accepts",
       R"({"ret":-1,"data":{"action":" UPDATE ","version":"2.0.0",)"
       R"("download_url":"http://files/bin","sha256":" ABCD "}})",
       update, ""},
      {"capital keys and extra key", R"({"RET":1,"MSG":"ok","DATA":{"ACTION":"update"},"x":[]})",
       capitals, ""},
      {"trailing text ignored", R"({"ret":1,"data":{"action":"update"}} trailing {)", capitals, ""},
      {"refused with msg", R"({"ret":0,"msg":"node disabled"})", std::nullopt,
       "panel update check rejected: node disabled"},
      {"refused without msg", R"({"ret":0,"data":{"action":"update"}})", std::nullopt,
       "panel update check rejected: "},
      {"null body", "null", std::nullopt, "panel update check rejected: "},
      {"empty body", "", std::nullopt, "unexpected end of JSON input"},
      {"not JSON", "<html>", std::nullopt, "invalid character '<' looking for beginning of value"},
      {"ret as string", R"({"ret":"1","data":{"action":"update"}})", std::nullopt,
       "json: cannot decode string into field ret of type int64"},
      {"fractional timeout", R"({"ret":1,"data":{"health_timeout_seconds":1.5}})", std::nullopt,
       "json: cannot decode number 1.5 into field data.health_timeout_seconds of type int64"},
  };
  Client client(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(200, c.body);
    auto got = client.Check(Context::Background(), "1.4.2");
    if (c.action) {
      // The streamed message is evaluated only when the assertion fails, so error() is read only
      // when there is an error.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.action);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A non-2xx status fails the call regardless of the body. The message gives the method, the path
// and query without the /base prefix, and the status code.
TEST_F(PanelTest, StatusOutsideSuccessNamesMethodPathAndCode) {
  Client client(config_);
  Answer(503, R"({"ret":1})");
  auto check = client.Check(Context::Background(), "1.4.2");
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(),
            std::string("panel GET ") + kCheckPath + "?current_version=1.4.2 status=503");

  Answer(302, "");  // a redirect without Location is a final answer too
  auto report = client.ReportStatus(Context::Background(), WithStatus("healthy"));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), std::string("panel POST ") + kStatusPath + " status=302");
}

TEST_F(PanelTest, StatusReportBodyAndHeaders) {
  struct Case {
    StatusReport report;
    std::string body;
  };
  StatusReport full;
  full.status = "failed";
  full.version = "1.0.0";
  full.target_version = "2.0.0";
  full.previous_version = "0.9.0";
  full.error = "health check timeout: <\"x\"> & more\n";
  full.detail = "d";
  full.binary_sha256 = "ab12";
  const Case cases[] = {
      {WithStatus("no_update"), R"({"status":"no_update"})"},
      {StatusReport{}, R"({"status":""})"},
      {full,
       R"({"status":"failed","version":"1.0.0","target_version":"2.0.0",)"
       R"("previous_version":"0.9.0","error":"health check timeout: \u003c\"x\"\u003e \u0026 )"
       R"(more\n","detail":"d","binary_sha256":"ab12"})"},
  };
  Client client(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(client.ReportStatus(Context::Background(), c.report).has_value());
    const Seen s = SeenSoFar();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, std::string("/base") + kStatusPath);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    // Exactly one Content-Type here, where the GET carries none.
    EXPECT_EQ(s.count("Content-Type"), 1u);
    ExpectIdentity(s);
  }
}

TEST_F(PanelTest, StatusReplies) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // Any nonzero ret accepts and data is not read; ret 0 or a null body is refused; a ret that is
  // not a number fails decoding.
  const Case cases[] = {
      {R"({"ret":1})", ""},
      {R"({"ret":2,"data":"not read for a status reply"})", ""},
      {R"({"ret":0,"msg":"unknown node"})", "panel update status rejected: unknown node"},
      {"null", "panel update status rejected: "},
      {R"({"ret":true})", "json: cannot decode bool into field ret of type int64"},
  };
  Client client(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(200, c.body);
    auto got = client.ReportStatus(Context::Background(), WithStatus("healthy"));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(PanelTest, TransportErrorsNameTheURLButNeverTheSecret) {
  struct Case {
    const char* name;
    std::string api_base;
    std::string secret;
  };
  // The first base has no scheme or host, the second is the live server with a secret holding CR
  // LF, and the third is a port where nothing listens; each must fail.
  const Case cases[] = {
      {"base without scheme and host", "/panel/", kSecret},
      {"secret that would split the header", server_.URL(), "abc\r\nX-Injected: 1"},
      {"nothing listening", "http://127.0.0.1:1", kSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so the fixture's config_ stays intact for the later cases.
    Config config = config_;
    config.panel.api_base = c.api_base;
    config.node.node_secret = c.secret;
    Client client(config);
    auto got = client.Check(Context::Background(), "1.4.2");
    ASSERT_FALSE(got.has_value());
    const std::string& message = got.error().message();
    EXPECT_EQ(message.rfind("Get \"", 0), 0u) << message;
    EXPECT_NE(message.find(kCheckPath), std::string::npos) << message;
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    // Checking for abc catches even part of the header-splitting secret leaking into the text.
    EXPECT_EQ(message.find("abc"), std::string::npos) << message;
  }
  // Even the case aimed at the live server produced no request at the handler.
  EXPECT_EQ(SeenSoFar().requests, 0);
}

// A panel that answers white space for ever (valid JSON so far) is cut off at the reply limit as
// the bytes arrive, instead of filling memory until the time limit.
TEST(PanelReplyLimitTest, EndlessReplyFailsAtTheLimit) {
  kolvo::testing::TestHttpServer server;
  auto endless = [](const httplib::Request&, httplib::Response& res) {
    // Each call of the provider writes another 64 KiB of spaces and never signals the end, so the
    // reply grows until the client stops reading.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string kBlanks(64 << 10, ' ');
      return sink.write(kBlanks.data(), kBlanks.size());
    });
  };
  server.server().Get(".*", endless);
  server.server().Post(".*", endless);
  server.Start();
  Config config;
  config.panel.api_base = server.URL();
  // A long time limit, so it is the byte limit and not the clock that ends the call.
  config.panel.timeout = "60s";
  config.node.node_id = 12;
  config.node.node_secret = kSecret;
  Client client(config);
  const std::string limit = ": response body exceeds the limit of 4194304 bytes";

  auto check = client.Check(Context::Background(), "1.4.2");
  ASSERT_FALSE(check.has_value());
  // Here the base is the bare server URL, so the quoted URL is the full check URL with its query.
  EXPECT_EQ(check.error().message(),
            "Get \"" + server.URL(kCheckPath) + "?current_version=1.4.2\"" + limit);
  auto report = client.ReportStatus(Context::Background(), WithStatus("healthy"));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "Post \"" + server.URL(kStatusPath) + "\"" + limit);
}

TEST(PanelTimeoutTest, SlowPanelHitsTheTimeLimit) {
  // These are declared before the server, so they are destroyed after it and stay valid for the
  // handler that captures them by reference.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  kolvo::testing::TestHttpServer server;
  server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // The handler blocks until release is set, which happens only after Check has returned.
    cv.wait(lock, [&] { return release; });
    res.set_content(R"({"ret":1})", "application/json");
  });
  server.Start();
  Config config;
  config.panel.api_base = server.URL();
  config.panel.timeout = "100ms";
  // The download's own limits leave the panel's calls alone.
  config.panel.download_timeout = "1h";
  config.panel.download_stall = "1m";
  config.node.node_id = 12;
  Client client(config);
  auto got = client.Check(Context::Background(), "1.4.2");
  {
    std::lock_guard lock(mu);
    // Releasing the handler after the call lets the server thread finish its reply instead of
    // staying blocked when the test ends.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kDeadlineExceeded)) << got.error().message();
}

TEST(PanelCancelTest, CancelledContextEndsTheRequest) {
  Config config;
  config.panel.api_base = "http://127.0.0.1:1";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Client client(config);
  auto got = client.ReportStatus(ctx, WithStatus("failed"));
  ASSERT_FALSE(got.has_value());
  // The kind is kCanceled even though nothing listens at port 1, so the cancelled context, not the
  // refused connection, decides the error.
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled)) << got.error().message();
}

}  // namespace
}  // namespace kolvo::updater
