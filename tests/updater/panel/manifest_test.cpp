/*
 * Tests Client::Manifest, which fetches a given URL, reads the reply either as a panel envelope or
 * as a bare action, and returns the action normalised. ManifestTest's handler runs on the server
 * thread and records the last target and headers under a mutex, while Answer sets the reply for
 * later requests. Fetch builds a fresh Client from config_ for each call. The cases pin which
 * reply shapes are accepted or refused and with what text, the trimming of the URL, and the
 * identity headers sent to any host. They also pin the statuses and URLs that fail and the body
 * size limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "support/http_server.h"
#include "updater/panel/client.h"

namespace kolvo::updater {
namespace {

// A manifest host on 127.0.0.1; the panel's base URL points elsewhere on purpose, so that every
// request seen here came from the manifest URL itself.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      target_ = req.target;
      headers_ = req.headers;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Start();
    // Nothing here ever fetches from the panel base; its scheme still decides whether
    // Authorization is sent with a manifest request.
    config_.panel.api_base = "http://127.0.0.1:1/panel";
    config_.panel.timeout = "5s";
    // A negative id, which must still go out as -3 in X-Kolvo-Node-Id.
    config_.node.node_id = -3;
    config_.node.node_secret = "manifest-secret";
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  // A fresh Client per call, so a change to config_ between calls, such as a new api_base, takes
  // effect.
  Result<UpdateAction> Fetch(const std::string& url) {
    Client client(config_);
    return client.Manifest(Context::Background(), url);
  }

  kolvo::testing::TestHttpServer server_;
  Config config_;
  std::mutex mu_;
  int requests_ = 0;
  std::string target_;
  httplib::Headers headers_;
  int status_ = 200;
  std::string body_;
};

// Takes a plain function pointer, which the capture-less lambdas below convert to, and returns the
// filled action after NormalizeAction, as Manifest returns it.
UpdateAction Normalised(void (*fill)(UpdateAction&)) {
  UpdateAction a;
  fill(a);
  return NormalizeAction(a);
}

TEST_F(ManifestTest, Shapes) {
  // Expected values go through NormalizeAction, as Update, " 2.0.0" and ABCD in the first case
  // come back as update, 2.0.0 and abcd.
  const UpdateAction none = NormalizeAction(UpdateAction{});
  const UpdateAction update = Normalised([](UpdateAction& a) {
    a.action = "update";
    a.version = "2.0.0";
    a.download_url = "http://files/bin";
    a.sha256 = "abcd";
  });
  const UpdateAction only_manifest =
      Normalised([](UpdateAction& a) { a.manifest_url = "http://elsewhere/next.json"; });
  // Without an integer ret, the body is read as an action itself. It then needs a download_url or
  // manifest_url that is not blank, the manifest_url coming back trimmed, as with "ret":"1" beside
  // a top-level url.
  const UpdateAction bare_url =
      Normalised([](UpdateAction& a) { a.download_url = "http://files/bare"; });

  struct Case {
    const char* name;
    std::string body;
    std::optional<UpdateAction> action;  // or the error below
    std::string error;
  };
  // A top-level integer ret makes the body an envelope, and nonzero accepts data, or none,
  // ignoring any top-level url. Ret 0 is refused with msg only when data holds a non-blank
  // download_url; otherwise the reply is invalid.
  const Case cases[] = {
      {"envelope accepted",
       R"({"ret":1,"data":{"action":"Update","version":" 2.0.0","download_url":"http://files/bin",)"
       R"("sha256":"ABCD"}})",
       update, ""},
      {"envelope refused with a url",
       R"({"ret":0,"msg":"withdrawn","data":{"download_url":"http://files/bin"}})", std::nullopt,
       "manifest rejected: withdrawn"},
      {"envelope refused with a blank url", R"({"ret":0,"msg":"no","data":{"download_url":"  "}})",
       std::nullopt, "manifest rejected: no"},
      {"envelope refused without a url", R"({"ret":0,"msg":"no","data":{"version":"2"}})",
       std::nullopt, "manifest response invalid"},
      {"envelope refused without data", R"({"ret":0,"msg":"no"})", std::nullopt,
       "manifest response invalid"},
      {"envelope accepted without data", R"({"ret":1})", none, ""},
      {"top-level ret wins over a top-level url",
       R"({"ret":7,"download_url":"http://files/bare","action":"update"})", none, ""},
      {"bare action",
       R"({"action":"update","version":"2.0.0","download_url":"http://files/bin","sha256":"abcd"})",
       update, ""},
      {"bare with only a manifest url", R"({"manifest_url":" http://elsewhere/next.json "})",
       only_manifest, ""},
      {"bare without url", R"({"action":"update","version":"2.0.0"})", std::nullopt,
       "manifest response invalid"},
      {"bare with a blank url", R"({"action":"update","download_url":" \t"})", std::nullopt,
       "manifest response invalid"},
      {"ret as string sends the body to the bare reading", R"({"ret":"1","action":"update"})",
       std::nullopt, "manifest response invalid"},
      {"ret as string with a top-level url", R"({"ret":"1","download_url":"http://files/bare"})",
       bare_url, ""},
      {"bare type error", R"({"download_url":"http://files/bin","health_timeout_seconds":"30"})",
       std::nullopt, "json: cannot decode string into field health_timeout_seconds of type int64"},
      {"array", R"([{"download_url":"http://files/bin"}])", std::nullopt,
       "json: cannot decode array into value of type object"},
      {"number", "42", std::nullopt, "json: cannot decode number into value of type object"},
      {"null", "null", std::nullopt, "manifest response invalid"},
      {"empty", "", std::nullopt, "unexpected end of JSON input"},
      {"cut short", R"({"ret":1,"data":{)", std::nullopt, "unexpected end of JSON input"},
      {"trailing text ignored", R"({"download_url":"http://files/bare"}{"ret":0} junk)", bare_url,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(200, c.body);
    auto got = Fetch(server_.URL("/m.json"));
    if (c.action) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.action);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// An accepted envelope without data yields an empty action, and merging it into the check's action
// must change nothing.
TEST_F(ManifestTest, AcceptedEmptyEnvelopeLeavesTheCheckStanding) {
  UpdateAction check;
  check.action = "update";
  check.version = "2.0.0";
  check.download_url = "http://files/bin";
  check.manifest_url = server_.URL("/m.json");
  check.sha256 = "abcd";
  check = NormalizeAction(check);
  Answer(200, R"({"ret":1})");
  auto manifest = Fetch(check.manifest_url);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(MergeAction(check, *manifest), check);
}

TEST_F(ManifestTest, RequestIsTrimmedUrlWithIdentityOnAnyHost) {
  Answer(200, R"({"download_url":"http://files/bin"})");
  // "localhost" is not the panel's host; the identity goes along all the same, except that an
  // https panel's secret never travels in clear. The panel itself is never asked here.
  struct Case {
    const char* api_base;
    const char* manifest_scheme;
    bool authorization;
  };
  // Authorization is dropped only when the panel base is https and the manifest is http, each
  // scheme compared regardless of case; the other identity headers always go.
  constexpr Case kCases[] = {
      {"http://127.0.0.1:1/panel", "http", true},
      {"http://127.0.0.1:1/panel", "HTTP", true},
      {"https://127.0.0.1:1/panel", "http", false},
      {"HTTPS://127.0.0.1:1/panel", "Http", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.api_base) + " -> " + c.manifest_scheme);
    config_.panel.api_base = c.api_base;
    const std::string url = std::string(c.manifest_scheme) +
                            "://localhost:" + std::to_string(server_.port()) + "/dir/m.json?v=1";
    // Surrounding blanks and the newline are trimmed before the request, and the target keeps the
    // path and query.
    ASSERT_TRUE(Fetch(" \t" + url + "\n ").has_value());
    std::lock_guard lock(mu_);
    EXPECT_EQ(target_, "/dir/m.json?v=1");
    // Checks that the header appears exactly once, then returns its value, or an empty string if
    // it is missing.
    auto header = [&](const char* name) {
      EXPECT_EQ(headers_.count(name), 1u) << name;
      auto it = headers_.find(name);
      return it == headers_.end() ? "" : it->second;
    };
    if (c.authorization) {
      EXPECT_EQ(header("Authorization"), "Bearer manifest-secret");
    } else {
      EXPECT_EQ(headers_.count("Authorization"), 0u);
    }
    EXPECT_EQ(header("X-Kolvo-Node-Id"), "-3");
    EXPECT_EQ(header("User-Agent"), "kolvo-node-updater");
    EXPECT_EQ(headers_.count("Content-Type"), 0u);
  }
  std::lock_guard lock(mu_);
  // One request per case, so no case made a retry or an extra call.
  EXPECT_EQ(requests_, static_cast<int>(std::size(kCases)));
}

TEST_F(ManifestTest, RequestFailures) {
  Answer(404, R"({"ret":1})");
  auto not_found = Fetch(server_.URL("/missing.json"));
  ASSERT_FALSE(not_found.has_value());
  // A bad status names the method and code but not the URL.
  EXPECT_EQ(not_found.error().message(), "manifest GET status=404");

  // After trimming, nothing of this string is left, so the call fails without a request.
  auto blank = Fetch(" \t\xC2\xA0");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "manifest_url is empty");

  // Not joined to the panel's base: the HTTP client refuses a URL without scheme and host.
  auto relative = Fetch("/m.json");
  ASSERT_FALSE(relative.has_value());
  // The error quotes the untouched relative URL and never the secret.
  EXPECT_NE(relative.error().message().find("\"/m.json\""), std::string::npos)
      << relative.error().message();
  EXPECT_EQ(relative.error().message().find("manifest-secret"), std::string::npos);

  std::lock_guard lock(mu_);
  EXPECT_EQ(requests_, 1);  // only the 404
}

// A manifest host that announces a body far beyond any manifest is refused before the body is
// read.
TEST(ManifestLimitTest, OversizedManifestFailsNamingTheLimitAndTheURL) {
  kolvo::testing::TestHttpServer host;
  host.server().Get("/m.json", [](const httplib::Request&, httplib::Response& res) {
    // The provider announces 8 << 20 = 8388608 bytes, twice the 4194304-byte limit in the expected
    // message.
    res.set_content_provider(8 << 20, "application/json",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               static const std::string kBlanks(64 << 10, ' ');
                               // min keeps each write within the length asked for, so the body
                               // never exceeds what was announced.
                               return sink.write(kBlanks.data(), std::min(length, kBlanks.size()));
                             });
  });
  host.Start();
  Config config;
  config.panel.api_base = "http://127.0.0.1:1/panel";
  config.node.node_id = 12;
  Client client(config);
  const std::string url = host.URL("/m.json");
  auto got = client.Manifest(Context::Background(), url);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "Get \"" + url + "\": response body exceeds the limit of 4194304 bytes");
}

}  // namespace
}  // namespace kolvo::updater
