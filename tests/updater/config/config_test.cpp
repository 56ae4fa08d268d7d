#include "updater/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kolvo::updater {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::StartsWith;

constexpr const char* kMinimal =
    "panel:\n"
    "  api_base: https://panel.example.com\n"
    "node:\n"
    "  node_id: 7\n"
    "  node_secret: s3cret\n";

// Writes `text` to a fresh file and loads it.
class ConfigTest : public ::testing::Test {
 protected:
  Result<Config> Load(const std::string& text) {
    const std::string path = dir_.Join("updater.yaml");
    testing::WriteFile(path, text);
    return LoadConfig(path, {});
  }
  std::string LoadError(const std::string& text) {
    auto got = Load(text);
    if (got) return "<loaded>";
    return got.error().message();
  }

  testing::TempDir dir_;
};

TEST_F(ConfigTest, EmptyOrCommentOnlyFileReportsTheRequiredKeys) {
  for (const char* text : {"", "# nothing here\n\n  # still nothing\n"}) {
    EXPECT_EQ(LoadError(text),
              "node.node_id must be > 0; node.node_secret is required; panel.api_base is required");
  }
}

TEST_F(ConfigTest, MinimalFileTakesEveryDefault) {
  const std::string path = dir_.Join("updater.yaml");
  testing::WriteFile(path, kMinimal);
  auto got = LoadConfig(path, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  Config& c = *got;
  EXPECT_EQ(c.raw_path, path);
  EXPECT_EQ(c.panel.api_base, "https://panel.example.com");
  EXPECT_EQ(c.panel.timeout, "10s");
  EXPECT_EQ(c.node.node_id, 7);
  EXPECT_EQ(c.node.node_secret, "s3cret");
  EXPECT_EQ(c.paths.current_binary, "/usr/local/bin/kolvo-node");
  EXPECT_EQ(c.paths.work_dir, "/var/lib/kolvo-node/releases");
  EXPECT_EQ(c.paths.backup_dir, "/var/lib/kolvo-node/backups");
  EXPECT_EQ(c.paths.keep_backups, 0);
  EXPECT_EQ(c.service.name, "kolvo-node");
  EXPECT_TRUE(c.service.restart_command.empty());
  EXPECT_EQ(c.service.health_url, "");
  EXPECT_EQ(c.service.health_timeout, "30s");
  EXPECT_EQ(c.service.health_interval, "1s");
  EXPECT_FALSE(c.service.skip_restart);
  EXPECT_FALSE(c.service.skip_health_check);
  EXPECT_EQ(c.service.rollback_on_failure, std::optional<bool>(true));
  EXPECT_EQ(c.security.require_sha256, std::optional<bool>(true));
  EXPECT_EQ(c.security.signature_public_key, "");
  EXPECT_EQ(c.security.allowed_signers, "");
  EXPECT_EQ(c.runtime.poll_interval, "60s");
  // The fleet settings are off unless asked for.
  EXPECT_EQ(c.panel.download_timeout, "");
  EXPECT_EQ(c.panel.download_stall, "");
  EXPECT_EQ(c.runtime.failed_release_hold, "");
  EXPECT_FALSE(c.runtime.skip_installed);
  EXPECT_EQ(c.runtime.poll_jitter, "");
  EXPECT_EQ(c.runtime.metrics_file, "");
  // So are the network settings: the environment's proxy, the system's trust store.
  EXPECT_EQ(c.panel.proxy, "");
  EXPECT_EQ(c.panel.ca_file, "");
  EXPECT_EQ(c.panel.client_cert, "");
  EXPECT_FALSE(c.panel.download_resume);
  const Settings settings = Resolve(c);
  EXPECT_FALSE(settings.download_resume);
  EXPECT_EQ(settings.download_retries, 0);
  EXPECT_EQ(settings.download_rate_limit, 0u);
  c.panel.download_resume = true;
  EXPECT_EQ(Resolve(c).download_retries, kDefaultDownloadRetries);
  // The health verdict: one pass of the URL alone, probed at once.
  EXPECT_TRUE(c.service.health_command.empty());
  EXPECT_EQ(settings.health_successes, 1);
  EXPECT_EQ(settings.health_grace, std::chrono::nanoseconds::zero());
  // No hooks; were there any, a day of deferrals and five minutes a run.
  EXPECT_TRUE(c.service.pre_install.empty());
  EXPECT_TRUE(c.service.post_install.empty());
  EXPECT_EQ(settings.defer_limit, std::chrono::hours(24));
  EXPECT_EQ(settings.hook_timeout, std::chrono::minutes(5));
}

TEST_F(ConfigTest, EverySettingIsRead) {
  auto got = Load(
      "panel:\n"
      "  api_base: http://127.0.0.1:9000/\n"
      "  timeout: 3s\n"
      "  download_timeout: 1h\n"
      "  download_stall: 60s\n"
      "  proxy: http://proxy.example.com:3128\n"
      "  download_resume: true\n"
      "  download_retries: 5\n"
      "  download_rate_limit: 2M\n"
      "node: {node_id: 12, node_secret: abc}\n"
      "paths:\n"
      "  current_binary: /opt/bin/node\n"
      "  work_dir: /opt/work\n"
      "  backup_dir: /opt/backup\n"
      "  keep_backups: 5\n"
      "service:\n"
      "  name: other\n"
      "  restart_command:\n"
      "    - /bin/sh\n"
      "    - -c\n"
      "    - 'echo restarted'\n"
      "  health_url: http://127.0.0.1:9001/health\n"
      "  health_timeout: 5s\n"
      "  health_interval: 100ms\n"
      "  skip_restart: true\n"
      "  skip_health_check: on\n"
      "  rollback_on_failure: false\n"
      "  health_command: [/usr/bin/kolvo-node, --self-test]\n"
      "  health_successes: 3\n"
      "  health_grace: 2s\n"
      "  pre_install: [/usr/local/sbin/drain, --wait]\n"
      "  post_install: [/usr/local/sbin/undrain]\n"
      "  defer_limit: 6h\n"
      "  hook_timeout: 30s\n"
      "security:\n"
      "  require_sha256: NO\n"
      "  signature_public_key: key\n"
      "  allowed_signers: /etc/kolvo-node/allowed_signers\n"
      "runtime:\n"
      "  poll_interval: 1m\n"
      "  failed_release_hold: 6h\n"
      "  skip_installed: yes\n"
      "  poll_jitter: 30s\n"
      "  metrics_file: /var/lib/prometheus/node-exporter/kolvo_node_updater.prom\n"
      "  update_window: ['Mon-Fri 22:00-02:00', 'Sat,Sun 10:00-12:00']\n"
      "  update_window_tz: Europe/Berlin\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config& c = *got;
  EXPECT_EQ(c.panel.api_base, "http://127.0.0.1:9000");
  EXPECT_EQ(c.panel.timeout, "3s");
  EXPECT_EQ(c.node.node_id, 12);
  EXPECT_EQ(c.node.node_secret, "abc");
  EXPECT_EQ(c.paths.current_binary, "/opt/bin/node");
  EXPECT_EQ(c.paths.work_dir, "/opt/work");
  EXPECT_EQ(c.paths.backup_dir, "/opt/backup");
  EXPECT_EQ(c.paths.keep_backups, 5);
  EXPECT_EQ(c.service.name, "other");
  EXPECT_EQ(c.service.restart_command,
            (std::vector<std::string>{"/bin/sh", "-c", "echo restarted"}));
  EXPECT_EQ(c.service.health_url, "http://127.0.0.1:9001/health");
  EXPECT_EQ(c.service.health_timeout, "5s");
  EXPECT_EQ(c.service.health_interval, "100ms");
  EXPECT_TRUE(c.service.skip_restart);
  EXPECT_TRUE(c.service.skip_health_check);
  EXPECT_EQ(c.service.rollback_on_failure, std::optional<bool>(false));
  EXPECT_EQ(c.security.require_sha256, std::optional<bool>(false));
  EXPECT_EQ(c.security.signature_public_key, "key");
  EXPECT_EQ(c.security.allowed_signers, "/etc/kolvo-node/allowed_signers");
  EXPECT_EQ(c.runtime.poll_interval, "1m");
  EXPECT_EQ(c.panel.download_timeout, "1h");
  EXPECT_EQ(c.panel.download_stall, "60s");
  EXPECT_EQ(c.panel.proxy, "http://proxy.example.com:3128");
  EXPECT_TRUE(c.panel.download_resume);
  EXPECT_EQ(c.panel.download_retries, std::optional<int64_t>(5));
  EXPECT_EQ(c.runtime.failed_release_hold, "6h");
  EXPECT_TRUE(c.runtime.skip_installed);
  EXPECT_EQ(c.runtime.poll_jitter, "30s");
  EXPECT_EQ(c.runtime.metrics_file, "/var/lib/prometheus/node-exporter/kolvo_node_updater.prom");
  const Settings settings = Resolve(c);
  EXPECT_TRUE(settings.download_resume);
  EXPECT_EQ(settings.download_retries, 5);
  EXPECT_EQ(settings.download_rate_limit, 2'000'000u);
  EXPECT_EQ(c.service.health_command,
            (std::vector<std::string>{"/usr/bin/kolvo-node", "--self-test"}));
  EXPECT_EQ(settings.health_successes, 3);
  EXPECT_EQ(settings.health_grace, std::chrono::seconds(2));
  EXPECT_EQ(c.service.pre_install, (std::vector<std::string>{"/usr/local/sbin/drain", "--wait"}));
  EXPECT_EQ(c.service.post_install, (std::vector<std::string>{"/usr/local/sbin/undrain"}));
  EXPECT_EQ(settings.defer_limit, std::chrono::hours(6));
  EXPECT_EQ(settings.hook_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.runtime.update_window,
            (std::vector<std::string>{"Mon-Fri 22:00-02:00", "Sat,Sun 10:00-12:00"}));
  EXPECT_EQ(c.runtime.update_window_tz, "Europe/Berlin");
  EXPECT_TRUE(settings.update_window.configured());
  EXPECT_EQ(settings.update_window.ZoneName(), "Europe/Berlin");
}

// The shipped example switches on what a fleet should run with.
TEST_F(ConfigTest, ExampleConfigurationTurnsOnTheFleetSettings) {
  auto parsed = ParseConfigYAML(testing::ReadFile(KOLVO_SOURCE_DIR "/packaging/updater.yaml"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  Config c = std::move(*parsed);
  c.node.node_id = 1;
  ApplyDefaults(c);
  EXPECT_TRUE(Validate(c)) << Validate(c).error().message();
  EXPECT_EQ(c.panel.download_timeout, "1h");
  EXPECT_EQ(c.panel.download_stall, "60s");
  EXPECT_EQ(c.runtime.failed_release_hold, "6h");
  EXPECT_TRUE(c.runtime.skip_installed);
  EXPECT_EQ(c.runtime.poll_jitter, "60s");
  EXPECT_EQ(c.runtime.metrics_file, "");  // shown in a comment: its directory needs a drop-in
  EXPECT_TRUE(c.panel.download_resume);
  EXPECT_EQ(Resolve(c).download_retries, 3);
  EXPECT_EQ(c.panel.proxy, "");  // shown in a comment, as are the private CA and mTLS files
}

TEST_F(ConfigTest, ReadErrorsUseThePlatformWording) {
  const std::string missing = dir_.Join("absent.yaml");
  auto got = LoadConfig(missing, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");

  got = LoadConfig(dir_.path(), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + dir_.path() + ": is a directory");
}

struct Case {
  const char* name;
  std::string text;
  std::string want;  // the load error; empty: loads
};

std::string WithBase(const std::string& extra, const std::string& base = "https://p.example.com") {
  return "panel:\n  api_base: " + base + "\nnode:\n  node_id: 1\n  node_secret: s\n" + extra;
}

TEST_F(ConfigTest, ValidationMessages) {
  const Case kCases[] = {
      {"timeout 10",
       "panel:\n  api_base: https://p\n  timeout: 10\nnode: {node_id: 1, node_secret: s}\n",
       "panel.timeout invalid: time: missing unit in duration \"10\""},
      {"timeout 0", "panel: {api_base: /x, timeout: 0}\nnode: {node_id: 1, node_secret: s}\n", ""},
      {"timeout 0s", "panel: {api_base: /x, timeout: 0s}\nnode: {node_id: 1, node_secret: s}\n",
       ""},
      {"timeout -5s", "panel: {api_base: /x, timeout: -5s}\nnode: {node_id: 1, node_secret: s}\n",
       ""},
      {"blank timeout", "panel: {api_base: /x, timeout: ' '}\nnode: {node_id: 1, node_secret: s}\n",
       "panel.timeout invalid: time: invalid duration \" \""},
      {"blank work dir", WithBase("paths:\n  work_dir: '  '\n"), "paths.work_dir is required"},
      {"blank paths",
       WithBase("paths: {current_binary: ' ', work_dir: \"\\t\", backup_dir: \" \"}\n"),
       "paths.current_binary is required; paths.work_dir is required; "
       "paths.backup_dir is required"},
      {"negative id", "panel: {api_base: /x}\nnode: {node_id: -3, node_secret: s}\n",
       "node.node_id must be > 0"},
      {"blank secret", "panel: {api_base: /x}\nnode: {node_id: 3, node_secret: ' '}\n",
       "node.node_secret is required"},
      {"bare host", WithBase("", "panel.example.com"),
       "panel.api_base invalid: parse \"panel.example.com\": invalid URI for request"},
      {"host and port", WithBase("", "panel.example.com:8080"), ""},
      {"ipv4 and port", WithBase("", "10.0.0.1:8080"),
       "panel.api_base invalid: parse \"10.0.0.1:8080\": invalid URI for request"},
      {"slashes only", WithBase("", "' /// '"), "panel.api_base is required"},
      {"scheme and slashes", WithBase("", "'http://'"), ""},
      {"keep every backup", WithBase("paths: {keep_backups: 0}\n"), ""},
      {"negative keep_backups", WithBase("paths: {keep_backups: -1}\n"),
       "paths.keep_backups must be >= 0"},
      {"steps in order",
       "panel: {api_base: /x, timeout: 5}\nnode: {node_id: 0, node_secret: s}\n"
       "paths: {backup_dir: ' ', keep_backups: -2}\n",
       "node.node_id must be > 0; panel.timeout invalid: time: missing unit in duration \"5\"; "
       "paths.backup_dir is required; paths.keep_backups must be >= 0"},
      {"no restart limit", WithBase("service: {restart_timeout: 0}\n"), ""},
      {"restart limit", WithBase("service: {restart_timeout: 5m}\n"), ""},
      {"unreadable restart limit", WithBase("service: {restart_timeout: five}\n"),
       "service.restart_timeout invalid: time: invalid duration \"five\""},
      {"negative restart limit", WithBase("service: {restart_timeout: -1s}\n"),
       "service.restart_timeout must be >= 0"},
      {"fleet settings off", WithBase("runtime: {failed_release_hold: 0, poll_jitter: 0s}\n"), ""},
      {"unreadable hold", WithBase("runtime: {failed_release_hold: 6 hours}\n"),
       "runtime.failed_release_hold invalid: time: unknown unit \" hours\" in duration \"6 "
       "hours\""},
      {"negative jitter and download limits",
       WithBase("runtime: {poll_jitter: -1s}\n",
                "/x\n  download_timeout: -1h\n"
                "  download_stall: x"),
       "panel.download_timeout must be >= 0; panel.download_stall invalid: time: invalid "
       "duration \"x\"; runtime.poll_jitter must be >= 0"},
      {"skip_installed is a boolean", WithBase("runtime: {skip_installed: 1}\n"),
       "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!int `1` into bool"},
      {"misspelt required key", "panel: {API_BASE: /x}\nnode: {node_id: 1, node_secret: s}\n",
       "panel.api_base is required"},
      // A proxy's URL may carry a password: no message repeats it.
      {"proxy with credentials", WithBase("", "/x\n  proxy: http://u:p4ss@127.0.0.1:3128"), ""},
      {"socks proxy", WithBase("", "/x\n  proxy: socks5h://127.0.0.1:1080/"), ""},
      {"proxy scheme", WithBase("", "/x\n  proxy: ftp://u:p4ss@proxy:21"),
       "panel.proxy invalid: unsupported proxy scheme \"ftp\" (http, https, socks4, socks4a, "
       "socks5 or socks5h)"},
      {"proxy without scheme", WithBase("", "/x\n  proxy: u:p4ss@proxy:3128"),
       "panel.proxy invalid: not a URL of the form http://[user:password@]host:port"},
      {"proxy with a path", WithBase("", "/x\n  proxy: http://u:p4ss@proxy:3128/p4ss"),
       "panel.proxy invalid: a proxy URL has no path, query or fragment"},
      {"proxy bad port", WithBase("", "/x\n  proxy: http://u:p4ss@proxy:99999"),
       "panel.proxy invalid: not a valid URL: Port number was not a decimal number between 0 and "
       "65535"},
      {"retries", WithBase("", "/x\n  download_resume: true\n  download_retries: 0"), ""},
      {"negative retries", WithBase("", "/x\n  download_retries: -1"),
       "panel.download_retries must be between 0 and 100"},
      {"rate", WithBase("", "/x\n  download_rate_limit: 1.5MiB"), ""},
      {"health settings", WithBase("service: {health_successes: 1000, health_grace: 0}\n"), ""},
      {"health settings out of range",
       WithBase("service: {health_successes: 0, health_grace: -1s}\n"),
       "service.health_grace must be >= 0; service.health_successes must be between 1 and 1000"},
      {"unreadable health settings",
       WithBase("service: {health_successes: 1001, health_grace: soon}\n"),
       "service.health_grace invalid: time: invalid duration \"soon\"; "
       "service.health_successes must be between 1 and 1000"},
      {"hook limits zero", WithBase("service: {defer_limit: 0, hook_timeout: 0s}\n"), ""},
      {"hook limits",
       WithBase("service: {defer_limit: -1h, hook_timeout: 5 minutes, pre_install: x}\n"),
       "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str `x` into []string"},
      {"unreadable hook limits", WithBase("service: {defer_limit: -1h, hook_timeout: 5 min}\n"),
       "service.defer_limit must be >= 0; service.hook_timeout invalid: time: unknown unit \" "
       "min\" in duration \"5 min\""},
      {"rate that rounds to nothing", WithBase("", "/x\n  download_rate_limit: \"0.5\""),
       "panel.download_rate_limit invalid: invalid rate \"0.5\": less than one byte a second"},
      {"rate in bits", WithBase("", "/x\n  download_rate_limit: 10Mbit"),
       "panel.download_rate_limit invalid: invalid rate \"10Mbit\": unknown unit \"Mbit\" (K, M, "
       "G, KiB, MiB or GiB)"},
      {"update windows", WithBase("runtime:\n  update_window:\n    - Mon-Fri 22:00-02:00\n"), ""},
      {"bad update window",
       WithBase("runtime: {update_window: ['Mon 22:00-02:00', 'Mo 22:00-02:00'], "
                "update_window_tz: UTC}\n"),
       "runtime.update_window invalid: \"Mo 22:00-02:00\": unknown day \"Mo\" (Mon, Tue, Wed, "
       "Thu, Fri, Sat, Sun, a range such as Mon-Fri, or *)"},
      {"update window that never opens", WithBase("runtime: {update_window: ['* 03:00-03:00']}\n"),
       "runtime.update_window invalid: \"* 03:00-03:00\": the window never opens: it ends where "
       "it starts"},
      {"unknown update window zone",
       WithBase("runtime: {update_window: ['* 03:00-04:00'], update_window_tz: Europe/Berlinn}\n"),
       "runtime.update_window_tz invalid: unknown time zone \"Europe/Berlinn\""},
      {"update window as one text", WithBase("runtime: {update_window: '* 03:00-04:00'}\n"),
       "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str `* 03:00-04:00` into []string"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LoadError(c.text), c.want.empty() ? "<loaded>" : c.want) << c.name;
  }
}

// The certificate and key files are checked when the configuration loads, each mistake with its
// own message, none showing what a key file holds.
TEST_F(ConfigTest, TLSFilesAreCheckedAtLoad) {
  testing::TestCA ca;
  const testing::TestCA::Issued client = ca.Issue("node-7", testing::TestCA::Usage::kClient);
  const testing::TestCA::Issued other = ca.Issue("node-8", testing::TestCA::Usage::kClient);
  const std::string encrypted = ca.EncryptedKey(client, "passphrase");
  ASSERT_EQ(::chmod(encrypted.c_str(), 0600), 0);
  const std::string loose = dir_.Join("loose.key");
  testing::WriteFile(loose, testing::ReadFile(client.key), 0640);
  const std::string foreign = dir_.Join("foreign.key");
  testing::WriteFile(foreign, testing::ReadFile(client.key), 0600);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  const std::string linked = dir_.Join("linked.key");
  ASSERT_EQ(::symlink(client.key.c_str(), linked.c_str()), 0);
  const std::string not_pem = dir_.Join("not.pem");
  testing::WriteFile(not_pem, "just text\n");
  const std::string missing = dir_.Join("missing.pem");

  auto with = [](const std::string& ca_file, const std::string& cert, const std::string& key) {
    std::string panel = "/x\n";
    if (!ca_file.empty()) panel += "  ca_file: " + ca_file + "\n";
    if (!cert.empty()) panel += "  client_cert: " + cert + "\n";
    if (!key.empty()) panel += "  client_key: " + key + "\n";
    return WithBase("", panel);
  };
  const Case kCases[] = {
      {"private CA", with(ca.ca_cert(), "", ""), ""},
      {"client certificate", with(ca.ca_cert(), client.cert, client.key), ""},
      {"key through a link", with("", client.cert, linked), ""},
      {"missing CA", with(missing, "", ""),
       "panel.ca_file: open " + missing + ": no such file or directory"},
      {"CA without certificate", with(not_pem, "", ""),
       "panel.ca_file: " + not_pem + " holds no PEM certificate"},
      {"proxy CA", WithBase("", "/x\n  proxy_ca_file: " + ca.ca_cert()), ""},
      {"missing proxy CA", WithBase("", "/x\n  proxy_ca_file: " + missing),
       "panel.proxy_ca_file: open " + missing + ": no such file or directory"},
      {"certificate alone", with("", client.cert, ""),
       "panel.client_cert and panel.client_key go together: set both or neither"},
      {"key alone", with("", "", client.key),
       "panel.client_cert and panel.client_key go together: set both or neither"},
      {"missing certificate", with("", missing, client.key),
       "panel.client_cert: open " + missing + ": no such file or directory"},
      {"key others may read", with("", client.cert, loose),
       "panel.client_key: " + loose +
           " may be read or written by group or others (mode 0640): a private key is for its "
           "owner alone (chmod 600)"},
      {"key of another user", with("", client.cert, foreign),
       "panel.client_key: " + foreign +
           " is owned by uid 4242, not by root or by this process's user (uid " +
           std::to_string(::geteuid()) + ")"},
      {"key with a passphrase", with("", client.cert, encrypted),
       "panel.client_key: " + encrypted +
           " is protected by a passphrase, which an unattended updater cannot give: use the key "
           "without one, readable by its owner alone"},
      {"key of another certificate", with("", client.cert, other.key),
       "panel.client_key: " + other.key +
           " is not the key of the certificate in panel.client_cert"},
      {"certificate file as key", with("", client.cert, not_pem),
       "panel.client_key: " + not_pem +
           " may be read or written by group or others (mode 0644): a private key is for its owner "
           "alone (chmod 600)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LoadError(c.text), c.want.empty() ? "<loaded>" : c.want) << c.name;
  }
}

TEST_F(ConfigTest, TwoBadDurationsAreBothReported) {
  const std::string error = LoadError(
      "panel: {api_base: /x, timeout: x}\nnode: {node_id: 1, node_secret: s}\n"
      "runtime: {poll_interval: 5}\n");
  const std::string timeout = "panel.timeout invalid: time: invalid duration \"x\"";
  const std::string poll = "runtime.poll_interval invalid: time: missing unit in duration \"5\"";
  EXPECT_THAT(error, AnyOf(timeout + "; " + poll, poll + "; " + timeout));
}

TEST(ApplyDefaultsTest, TrimsTheBaseAndFillsOnlyEmptyTexts) {
  Config c;
  c.panel.api_base = " \u00a0https://p.example.com/api///\t\n";
  c.paths.work_dir = " ";
  c.service.rollback_on_failure = false;
  ApplyDefaults(c);
  EXPECT_EQ(c.panel.api_base, "https://p.example.com/api");
  EXPECT_EQ(c.paths.work_dir, " ");
  EXPECT_EQ(c.paths.backup_dir, "/var/lib/kolvo-node/backups");
  EXPECT_EQ(c.service.rollback_on_failure, std::optional<bool>(false));
  EXPECT_EQ(c.security.require_sha256, std::optional<bool>(true));
  EXPECT_EQ(c.node.node_id, 0);
  EXPECT_TRUE(c.raw_path.empty());
}

struct Decoded {
  const char* name;
  const char* yaml;
  std::function<void(const Config&)> check;
};

TEST(ParseConfigYAMLTest, Typing) {
  const Decoded kCases[] = {
      {"fraction cut", "node: {node_id: 42.9}",
       [](const Config& c) { EXPECT_EQ(c.node.node_id, 42); }},
      {"negative fraction cut", "node: {node_id: -42.9}",
       [](const Config& c) { EXPECT_EQ(c.node.node_id, -42); }},
      {"hex id", "node: {node_id: 0x1F}", [](const Config& c) { EXPECT_EQ(c.node.node_id, 31); }},
      {"underscore id", "node: {node_id: 1_000}",
       [](const Config& c) { EXPECT_EQ(c.node.node_id, 1000); }},
      {"number as text", "panel: {timeout: 10, api_base: 12.5}\nnode: {node_secret: yes}",
       [](const Config& c) {
         EXPECT_EQ(c.panel.timeout, "10");
         EXPECT_EQ(c.panel.api_base, "12.5");
         EXPECT_EQ(c.node.node_secret, "yes");
       }},
      {"null forms",
       "panel:\n  api_base:\n  timeout: ~\nnode:\n  node_id: null\n  node_secret: Null\n"
       "service:\n  restart_command: NULL\n  rollback_on_failure: ~\n  skip_restart:\n",
       [](const Config& c) {
         EXPECT_EQ(c.panel.api_base, "");
         EXPECT_EQ(c.panel.timeout, "");
         EXPECT_EQ(c.node.node_id, 0);
         EXPECT_EQ(c.node.node_secret, "");
         EXPECT_TRUE(c.service.restart_command.empty());
         EXPECT_FALSE(c.service.rollback_on_failure.has_value());
         EXPECT_FALSE(c.service.skip_restart);
       }},
      {"quoted null is text", "panel: {api_base: 'null', timeout: \"~\"}",
       [](const Config& c) {
         EXPECT_EQ(c.panel.api_base, "null");
         EXPECT_EQ(c.panel.timeout, "~");
       }},
      {"tri-states absent", "service: {name: x}",
       [](const Config& c) {
         EXPECT_FALSE(c.service.rollback_on_failure.has_value());
         EXPECT_FALSE(c.security.require_sha256.has_value());
       }},
      {"tri-states false", "service: {rollback_on_failure: false}\nsecurity: {require_sha256: off}",
       [](const Config& c) {
         EXPECT_EQ(c.service.rollback_on_failure, std::optional<bool>(false));
         EXPECT_EQ(c.security.require_sha256, std::optional<bool>(false));
       }},
      {"boolean words",
       "service: {skip_restart: yes, skip_health_check: \"Y\", rollback_on_failure: TRUE}\n"
       "security: {require_sha256: 'off'}",
       [](const Config& c) {
         EXPECT_TRUE(c.service.skip_restart);
         EXPECT_TRUE(c.service.skip_health_check);
         EXPECT_EQ(c.service.rollback_on_failure, std::optional<bool>(true));
         EXPECT_EQ(c.security.require_sha256, std::optional<bool>(false));
       }},
      {"flow command", "service: {restart_command: [systemctl, restart, \"a b\"]}",
       [](const Config& c) {
         EXPECT_EQ(c.service.restart_command,
                   (std::vector<std::string>{"systemctl", "restart", "a b"}));
       }},
      {"empty command", "service: {restart_command: []}",
       [](const Config& c) { EXPECT_TRUE(c.service.restart_command.empty()); }},
      {"unknown keys ignored",
       "extra: {a: [1, 2]}\npanel: {Api_Base: x, apibase: y, timeout: 2s}\n"
       "node: {node_id: 3, other: {deep: [x]}}",
       [](const Config& c) {
         EXPECT_EQ(c.panel.api_base, "");
         EXPECT_EQ(c.panel.timeout, "2s");
         EXPECT_EQ(c.node.node_id, 3);
       }},
      {"empty sections", "panel:\nnode: ~\n",
       [](const Config& c) { EXPECT_EQ(c.node.node_id, 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfigYAML(c.yaml);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.check(*got);
  }
}

TEST(ParseConfigYAMLTest, MismatchesFailTheLoad) {
  const Case kCases[] = {
      {"quoted id", "node:\n  node_id: \"42\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `42` into int64"},
      {"word id", "node:\n  node_id: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"quoted keep_backups", "paths:\n  keep_backups: \"5\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `5` into int64"},
      {"boolean id", "node:\n  node_id: true\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!bool `true` into int64"},
      {"huge id", "node:\n  node_id: 9223372036854775808\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9223372036854775808` into "
       "int64"},
      {"infinite id", "node:\n  node_id: .inf\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `.inf` into int64"},
      {"quoted true", "service:\n  skip_restart: \"true\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"number as boolean", "service:\n  rollback_on_failure: 1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool"},
      {"scalar command", "service:\n  restart_command: systemctl restart x\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `systemctl restart x` into "
       "[]string"},
      {"nested list in command", "service:\n  restart_command: [a, [b]]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      // Long plain scalars are typed without recursing per character.
      {"very long id", "node:\n  node_id: " + std::string(200000, '1') + "\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `" + std::string(200000, '1') +
           "` into int64"},
      {"very long number as boolean",
       "service:\n  skip_restart: 0." + std::string(200000, '5') + "\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `0." +
           std::string(200000, '5') + "` into bool"},
      {"section as scalar", "panel: https://p\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `https://p` into PanelConfig"},
      {"section as sequence", "node:\n  - 1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into NodeConfig"},
      {"mapping as text", "panel:\n  api_base:\n    host: x\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string"},
      {"top level scalar", "just text\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into Config"},
      {"top level sequence", "- a\n- b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into Config"},
      {"repeated key", "node:\n  node_id: 1\n  node_secret: a\n  node_id: 2\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"node_id\" already defined at line 2"},
      {"repeated section", "panel: {timeout: 1s}\nnode: {}\npanel: {timeout: 2s}\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"panel\" already defined at line 1"},
      {"all problems together",
       "panel:\n  api_base: [x]\nnode:\n  node_id: \"1\"\n  node_id: 2\n"
       "service:\n  skip_restart: maybe\n  rollback_on_failure: 'true'\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!str `1` into int64\n"
       "  line 5: mapping key \"node_id\" already defined at line 4\n"
       "  line 7: cannot unmarshal !!str `maybe` into bool\n"
       "  line 8: cannot unmarshal !!str `true` into bool"},
  };
  for (const auto& c : kCases) {
    auto got = ParseConfigYAML(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(ParseConfigYAMLTest, SyntaxErrorsNameTheLine) {
  auto got = ParseConfigYAML("panel:\n  api_base: [x\nnode: {}\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("yaml: line "));

  got = ParseConfigYAML("panel:\n  api_base: a: b\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "yaml: line 2: illegal map value");
}

// A key written without its ":" is named where it stands, not where the parser gave up (after the
// comments below it, at the next section).
TEST(ParseConfigYAMLTest, AMissingColonNamesItsOwnLine) {
  struct BrokenCase {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string kNoColon = "mapping key without \":\"";
  const BrokenCase cases[] = {
      {"before the next key", "node:\n  node_id 42\n  node_secret: x\n",
       "yaml: line 2: " + kNoColon + " (illegal map value at line 3)"},
      {"comments between", "node:\n  # id\n  node_id 42\n  # the secret\n  #\n\n  node_secret: x\n",
       "yaml: line 3: " + kNoColon + " (end of map not found at line 7)"},
      {"last key of a section", "node:\n  node_id: 1\n  node_secret \"x\"\n\npaths:\n  a: b\n",
       "yaml: line 3: " + kNoColon + " (illegal map value at line 5)"},
      {"before a comment", "panel:\n  api_base: x\n  timeout 10s\n  # c\nnode:\n  node_id: 1\n",
       "yaml: line 3: " + kNoColon + " (end of map not found)"},
      {"a section's name", "node\n  node_id: 42\n",
       "yaml: line 1: " + kNoColon + " (illegal map value at line 2)"},
      {"a section's name after another", "a: 1\nservice\n  name: x\nb: 2\n",
       "yaml: line 2: " + kNoColon + " (illegal map value at line 3)"},
      {"a list's key, the list under it",
       "service:\n  restart_command\n    - a\n    - b\n  name: x\n",
       "yaml: line 2: " + kNoColon + " (illegal map value at line 5)"},
      {"a list's key, the list level with it", "service:\n  name: x\n  restart_command\n  - a\n",
       "yaml: line 3: " + kNoColon + " (end of map not found at line 4)"},
      {"after a list", "service:\n  restart_command:\n    - a\n  name x\n  skip_restart: true\n",
       "yaml: line 4: " + kNoColon + " (illegal map value at line 5)"},
      {"a quoted key", "node:\n  \"node_id\" 1\n  node_secret: x\n",
       "yaml: line 2: " + kNoColon + " (illegal map value at line 3)"},
      // Other mistakes keep the parser's own line.
      {"a value with a colon", "panel:\n  api_base: a: b\n", "yaml: line 2: illegal map value"},
      {"a key indented too far", "a:\n  b: 1\n   c: 2\n", "yaml: line 3: illegal map value"},
      {"after a block scalar", "a: |\n  text\nb: x: y\n", "yaml: line 3: illegal map value"},
      {"after a value continued on the next line", "a: this is\n  continued\nb: x: y\n",
       "yaml: line 3: illegal map value"},
      {"a list item that lost its dash", "s:\n  l:\n    - a\n    b\n  n: y\n",
       "yaml: line 4: end of map not found"},
  };
  for (const BrokenCase& c : cases) {
    auto got = ParseConfigYAML(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

class EnvironmentConfigTest : public ConfigTest {
 protected:
  ~EnvironmentConfigTest() override {
    unsetenv("KV_CFG_UNSET");
    unsetenv("KV_CFG_SECRET");
    unsetenv("KV_CFG_SPLIT");
  }
};

TEST_F(EnvironmentConfigTest, UnsetVariableAloneLeavesTheKeyAbsent) {
  unsetenv("KV_CFG_UNSET");
  auto got = Load(std::string(kMinimal) +
                  "paths:\n  work_dir: $KV_CFG_UNSET\n  backup_dir: /b${KV_CFG_UNSET}/x\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->paths.work_dir, "/var/lib/kolvo-node/releases");
  EXPECT_EQ(got->paths.backup_dir, "/b/x");

  EXPECT_EQ(
      LoadError("panel: {api_base: /x}\nnode:\n  node_id: 3\n  node_secret: ${KV_CFG_UNSET}\n"),
      "node.node_secret is required: ${KV_CFG_UNSET} is not set in the environment");
}

// A required value left empty by its references names each of them and where it was looked for;
// one left blank by a value that a reference did give says nothing more.
TEST_F(EnvironmentConfigTest, ARequiredValueLeftEmptyNamesItsReferences) {
  unsetenv("KV_CFG_UNSET");
  setenv("KV_CFG_SECRET", "", 1);
  const std::string unset = "${KV_CFG_UNSET} is not set in the environment";
  EXPECT_EQ(LoadError("panel:\n  api_base: \"${KV_CFG_UNSET}\"\nnode:\n  node_id: $KV_CFG_UNSET\n"
                      "  node_secret: \"${KV_CFG_UNSET}${KV_CFG_SECRET}\"\n"),
            "node.node_id must be > 0: $KV_CFG_UNSET is not set in the environment; "
            "node.node_secret is required: " +
                unset +
                ", ${KV_CFG_SECRET} is empty in the environment; "
                "panel.api_base is required: " +
                unset);
  setenv("KV_CFG_SECRET", " ", 1);
  EXPECT_EQ(
      LoadError("panel: {api_base: /x}\nnode:\n  node_id: 3\n  node_secret: \"$KV_CFG_SECRET\"\n"),
      "node.node_secret is required");
}

TEST_F(EnvironmentConfigTest, ValuesAreInsertedVerbatim) {
  // A secret holding "$" reaches the record intact through a reference.
  setenv("KV_CFG_SECRET", "p$HOME#x", 1);
  auto got =
      Load("panel: {api_base: /x}\nnode:\n  node_id: 3\n  node_secret: \"${KV_CFG_SECRET}\"\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->node.node_secret, "p$HOME#x");

  // A line break in a value splits the document: the rest becomes a key of its own section.
  setenv("KV_CFG_SPLIT", "1s\n  name: injected", 1);
  got = Load(std::string(kMinimal) + "service:\n  health_interval: $KV_CFG_SPLIT\n  bad: x: y\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "yaml: line 9: illegal map value");

  got = Load(std::string(kMinimal) + "service:\n  health_interval: $KV_CFG_SPLIT\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->service.health_interval, "1s");
  EXPECT_EQ(got->service.name, "injected");
}

// The shipped example quotes the secret's reference, so that whatever a secret holds short of '"'
// and '\\' arrives whole; the same secrets unquoted show what the quotes are for.
TEST_F(EnvironmentConfigTest, TheExampleConfigurationKeepsSecretsWhole) {
  std::ifstream in(KOLVO_SOURCE_DIR "/packaging/updater.yaml");
  std::string example{std::istreambuf_iterator<char>(in), {}};
  ASSERT_NE(example.find("  node_id: 0\n"), std::string::npos);
  example.replace(example.find("  node_id: 0\n"), 12, "  node_id: 42\n");
  const std::string quoted = "  node_secret: \"${KOLVO_NODE_SECRET}\"\n";
  const size_t at = example.find(quoted);
  ASSERT_NE(at, std::string::npos) << "the example no longer quotes node_secret";
  std::string unquoted = example;
  unquoted.replace(at, quoted.size(), "  node_secret: ${KOLVO_NODE_SECRET}\n");

  struct SecretCase {
    const char* secret;
    const char* unquoted;  // what the same secret gives without the quotes; nullptr: not itself
  };
  const SecretCase kCases[] = {
      {"Xk9-plain_secret.1", "Xk9-plain_secret.1"},
      {"abc #def", "abc"},
      {"  blanks around  ", "blanks around"},
      {"#starts-with-hash", nullptr},
      {"it's: {a} [b] & *c", nullptr},
      {"%@!|>-?", nullptr},
      {"p$HOME#x", "p$HOME#x"},
  };
  for (const SecretCase& c : kCases) {
    SCOPED_TRACE(c.secret);
    setenv("KOLVO_NODE_SECRET", c.secret, 1);
    auto got = Load(example);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->node.node_secret, c.secret);
    auto bare = Load(unquoted);
    if (c.unquoted == nullptr) {
      EXPECT_TRUE(!bare.has_value() || bare->node.node_secret != c.secret);
    } else {
      ASSERT_TRUE(bare.has_value()) << bare.error().message();
      EXPECT_EQ(bare->node.node_secret, c.unquoted);
    }
  }
  unsetenv("KOLVO_NODE_SECRET");
}

// Without panel.proxy the environment's proxy is checked at load like a configured one, and the
// problem names the variable, never its value; with panel.proxy the environment's is never used.
TEST_F(EnvironmentConfigTest, EnvironmentProxyIsCheckedUnlessOneIsConfigured) {
  const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                   "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    unsetenv(name);
  }
  setenv("https_proxy", "ftp://updater:S3CRET-PW@127.0.0.1:18402", 1);
  const std::string error = LoadError(kMinimal);
  EXPECT_EQ(error,
            "environment variable https_proxy invalid: unsupported proxy scheme \"ftp\" (http, "
            "https, socks4, socks4a, socks5 or socks5h)");
  EXPECT_EQ(LoadError("panel:\n  api_base: https://panel.example.com\n  proxy: "
                      "http://127.0.0.1:3128\nnode: {node_id: 7, node_secret: s}\n"),
            "<loaded>");
  unsetenv("https_proxy");
  for (const auto& [name, value] : saved)
    setenv(name.c_str(), value.c_str(), 1);
}

TEST(ParseDurationTest, FallsBackOnBlankMalformedAndNonPositive) {
  const std::pair<const char*, std::chrono::nanoseconds> kCases[] = {
      {"", 7s},    {" \t", 7s}, {"abc", 7s}, {"10", 7s},      {"0", 7s},
      {"-5s", 7s}, {" 5s", 7s}, {"5s", 5s},  {"1.5h", 90min}, {"250ms", 250ms},
  };
  for (const auto& [text, want] : kCases) {
    EXPECT_EQ(ParseDuration(text, 7s), want) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace kolvo::updater
