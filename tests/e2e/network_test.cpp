// The networks fleets run on, through the built binary: a forward proxy with credentials
// (tinyproxy), a panel and a release server behind a private CA and one that asks for a client
// certificate (nginx), each made and started by the test on 127.0.0.1.

#include "node_host_fixture.h"
#include "support/nginx_server.h"
#include "support/test_ca.h"
#include "support/tinyproxy.h"

namespace kolvo::testing {
namespace {

// Distinctive, so that any copy of it is found.
constexpr const char* kProxyPassword = "proxypass-Hq3Zt8Wd";

class NetworkTest : public NodeHostTest {
 protected:
  void SetUp() override {
    NodeHostTest::SetUp();
    fs::create_directories(dir_.Join("www"));
    server_cert_ = ca_.Issue("release-server", TestCA::Usage::kServer);
    release_ = Release("v2");
    WriteFile(dir_.Join("www/v2"), release_);
    InstallAndStart(Release("v1"), "v1");
  }

  ProgramResult Run(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                    std::vector<std::string> unset = {}) {
    ProgramOptions options;
    options.env = std::move(env);
    // The host's own proxy settings must not decide these tests.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (!options.env.contains(name)) options.unset_env.push_back(name);
    }
    for (std::string& name : unset)
      options.unset_env.push_back(std::move(name));
    return RunProgram(argv, options);
  }

  // Nothing of the proxy's password anywhere it could leak: output, panel requests, files but the
  // configuration.
  void ExpectProxyPasswordConfined(const ProgramResult& run) {
    EXPECT_EQ(run.out.find(kProxyPassword), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kProxyPassword), std::string::npos) << run.err;
    for (const RecordedRequest& r : panel_.Requests()) {
      EXPECT_EQ(r.body.find(kProxyPassword), std::string::npos) << r.body;
      for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(value.find(kProxyPassword), std::string::npos) << name;
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path() == config_) continue;
      EXPECT_EQ(ReadFile(entry.path()).find(kProxyPassword), std::string::npos) << entry.path();
    }
  }

  TestCA ca_;
  TestCA::Issued server_cert_;
  std::string release_;
};

// Panel calls (plain HTTP, forwarded) and an HTTPS release (a CONNECT tunnel) go through the
// proxy named by a variable of the environment file; the health probe never does, not even
// when the environment names a proxy for everything.
TEST_F(NetworkTest, PanelAndReleaseGoThroughTheProxyAndTheHealthProbeNever) {
  TinyProxy proxy(TinyProxyOptions{.user = "updater", .password = kProxyPassword});
  NginxServer releases(NginxOptions{
      .root = dir_.Join("www"), .tls_cert = server_cert_.cert, .tls_key = server_cert_.key});
  panel_extra_ = "  proxy: \"${KOLVO_TEST_PROXY}\"\n  ca_file: " + ca_.ca_cert() + "\n";
  WriteConfig();
  SetCheckUpdate("v2", releases.URL("/v2"), Sha256Hex(release_));

  const std::string proxy_url = "http://updater:" + std::string(kProxyPassword) +
                                "@127.0.0.1:" + std::to_string(proxy.port());
  ProgramResult run = Run({UpdaterBinary(), "once", "-c", config_},
                          {{"KOLVO_TEST_PROXY", proxy_url},
                           // A dead proxy for whatever is not told otherwise.
                           {"http_proxy", "http://127.0.0.1:9"},
                           {"HTTPS_PROXY", "http://127.0.0.1:9"}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(NodeAnswer(), "200 v2");

  const std::string log = proxy.Log();
  EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:" + std::to_string(releases.port())), std::string::npos) << log;
  EXPECT_NE(log.find("/kolvo-node/api/v1/nodes/"), std::string::npos) << log;
  EXPECT_EQ(log.find(":" + std::to_string(node_port_)), std::string::npos) << log;
  EXPECT_EQ(log.find("/health"), std::string::npos) << log;
  ASSERT_EQ(releases.WaitForAccessLog(1).size(), 1u);
  ExpectProxyPasswordConfined(run);
  ExpectSecretConfined(run);
}

// no_proxy exempts the hosts it lists, the configured proxy included.
TEST_F(NetworkTest, NoProxyBypassesTheProxy) {
  TinyProxy proxy(TinyProxyOptions{.user = "updater", .password = kProxyPassword});
  panel_extra_ = "  proxy: http://updater:" + std::string(kProxyPassword) +
                 "@127.0.0.1:" + std::to_string(proxy.port()) + "\n";
  WriteConfig();
  SetCheckUpdate("v2", releases_.Add("/v2", release_), Sha256Hex(release_));

  ProgramResult run = Run({UpdaterBinary(), "once", "-c", config_}, {{"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(NodeAnswer(), "200 v2");
  EXPECT_EQ(proxy.Log().find("/kolvo-node/"), std::string::npos) << proxy.Log();
  EXPECT_EQ(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
}

// Credentials the proxy refuses: the cycle fails with the proxy's answer (tinyproxy answers 401
// to wrong ones, 407 to none), without repeating them. An answer that came through a proxy says
// so, naming the proxy without its credentials: a wrong proxy password and a wrong node secret
// both read 401, and only the proxy sends 407.
TEST_F(NetworkTest, RefusedProxyCredentialsFailWithoutShowingThem) {
  TinyProxy proxy(TinyProxyOptions{.user = "updater", .password = "the-right-one"});
  NginxServer panel_tls(NginxOptions{
      .tls_cert = server_cert_.cert, .tls_key = server_cert_.key, .proxy_to = panel_.URL()});
  const std::string at_proxy = "@127.0.0.1:" + std::to_string(proxy.port());
  const std::string wrong = "http://updater:" + std::string(kProxyPassword) + at_proxy;
  const std::string check = "panel GET /kolvo-node/api/v1/nodes/" + std::to_string(kNodeId) +
                            "/updates/check?current_version=" + current_version_;
  const struct {
    const char* name;
    std::string api_base;
    std::string proxy;  // empty: none
    int panel_status;   // what the panel itself answers
    std::string error;
  } kCases[] = {
      // Forwarded: the proxy's answer is the only answer there is.
      {"wrong proxy password", panel_.URL(), wrong, 200,
       check + " status=401 through the proxy " + proxy.URL() + "\n"},
      {"no proxy credentials", panel_.URL(), proxy.URL(), 200,
       check + " status=407 from the proxy " + proxy.URL() + "\n"},
      {"wrong node secret, through the proxy", panel_.URL(),
       "http://updater:the-right-one" + at_proxy, 401,
       check + " status=401 through the proxy " + proxy.URL() + "\n"},
      {"wrong node secret, directly", panel_.URL(), "", 401, check + " status=401\n"},
      {"wrong proxy password, tunnelled", panel_tls.URL(), wrong, 200,
       "CONNECT tunnel failed, response 401"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    panel_.SetCheckReply(R"({"ret":0,"msg":"refused"})", c.panel_status);
    WriteConfig();
    std::string text = ReadFile(config_);
    const std::string from = "  api_base: \"" + panel_.URL() + "\"\n";
    text.replace(text.find(from), from.size(),
                 "  api_base: \"" + c.api_base + "\"\n" +
                     (c.proxy.empty() ? "" : "  proxy: \"" + c.proxy + "\"\n") +
                     "  ca_file: " + ca_.ca_cert() + "\n");
    WriteFile(config_, text, 0600);

    const size_t checks = panel_.Checks().size();
    ProgramResult run = Run({UpdaterBinary(), "check", "-c", config_}, {});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    if (c.proxy.empty()) {
      EXPECT_EQ(run.err.find("proxy"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("the-right-one"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(at_proxy), std::string::npos) << run.err;
    ExpectProxyPasswordConfined(run);
    EXPECT_EQ(panel_.Checks().size(), checks + (c.panel_status == 401 ? 1 : 0));
  }
}

// A panel behind a private CA is trusted through panel.ca_file and refused without it.
// A proxy variable of the environment that libcurl could not use (it would quote the value,
// password and all, in its error) is a configuration error at start, which names the variable:
// nothing is asked of the panel, and the password is nowhere, not even in check-config's list.
TEST_F(NetworkTest, UnusableEnvironmentProxyIsAConfigurationErrorThatHidesIt) {
  const std::string password = kProxyPassword;
  const struct {
    const char* variable;
    std::string value;
    const char* problem;
  } kCases[] = {
      {"http_proxy", "ftp://updater:" + password + "@127.0.0.1:18402",
       "unsupported proxy scheme \"ftp\" (http, https, socks4, socks4a, socks5 or socks5h)"},
      {"https_proxy", "http://updater:" + password + " x@127.0.0.1:18402",
       "not a valid URL: Bad password"},
      {"all_proxy", "http://updater:" + password + "#x@127.0.0.1:18402", "not a valid URL: "},
      {"HTTPS_PROXY", "http://updater:" + password + "/x@127.0.0.1:18402", "not a valid URL: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    const std::string problem =
        std::string("environment variable ") + c.variable + " invalid: " + c.problem;
    for (const char* command : {"once", "check-config"}) {
      SCOPED_TRACE(command);
      ProgramResult run = Run({UpdaterBinary(), command, "-c", config_}, {{c.variable, c.value}});
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      EXPECT_NE((run.out + run.err).find(problem), std::string::npos) << run.out << run.err;
      ExpectProxyPasswordConfined(run);
    }
  }
  EXPECT_TRUE(panel_.Checks().empty());
  EXPECT_TRUE(panel_.StatusBodies().empty());
}

TEST_F(NetworkTest, PrivateCAIsTrustedOnlyThroughCaFile) {
  NginxServer panel_tls(NginxOptions{
      .tls_cert = server_cert_.cert, .tls_key = server_cert_.key, .proxy_to = panel_.URL()});
  auto write = [&](const std::string& extra) {
    WriteConfig();
    std::string text = ReadFile(config_);
    const std::string from = "  api_base: \"" + panel_.URL() + "\"\n";
    text.replace(text.find(from), from.size(), "  api_base: \"" + panel_tls.URL() + "\"\n" + extra);
    WriteFile(config_, text, 0600);
  };

  write("  ca_file: " + ca_.ca_cert() + "\n");
  ProgramResult trusted = Run({UpdaterBinary(), "check", "-c", config_}, {});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.out << trusted.err;

  write("");
  ProgramResult refused = Run({UpdaterBinary(), "check", "-c", config_}, {}, {"SSL_CERT_FILE"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE((refused.out + refused.err).find("certificate"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(panel_.Checks().size(), 1u);
}

// A server that asks for a client certificate gets the configured one, and a clear refusal
// names the missing certificate when none is configured.
TEST_F(NetworkTest, ClientCertificateIsPresentedToAServerThatAsks) {
  NginxServer panel_tls(NginxOptions{.tls_cert = server_cert_.cert,
                                     .tls_key = server_cert_.key,
                                     .client_ca = ca_.ca_cert(),
                                     .proxy_to = panel_.URL()});
  const TestCA::Issued client = ca_.Issue("node-7", TestCA::Usage::kClient);
  auto write = [&](const std::string& extra) {
    WriteConfig();
    std::string text = ReadFile(config_);
    const std::string from = "  api_base: \"" + panel_.URL() + "\"\n";
    text.replace(
        text.find(from), from.size(),
        "  api_base: \"" + panel_tls.URL() + "\"\n  ca_file: " + ca_.ca_cert() + "\n" + extra);
    WriteFile(config_, text, 0600);
  };

  write("  client_cert: " + client.cert + "\n  client_key: " + client.key + "\n");
  ProgramResult accepted = Run({UpdaterBinary(), "check", "-c", config_}, {});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
  ASSERT_EQ(panel_.Checks().size(), 1u);
  // The bearer secret still goes along.
  EXPECT_EQ(panel_.Checks()[0].Header("Authorization"), std::string("Bearer ") + kSecret);

  write("");
  ProgramResult refused = Run({UpdaterBinary(), "check", "-c", config_}, {});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE((refused.out + refused.err).find("400"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(panel_.Checks().size(), 1u);
}

}  // namespace
}  // namespace kolvo::testing
