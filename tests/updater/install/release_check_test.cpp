// The signature check through the installer: a real release server, real keys and signatures
// made by ssh-keygen, the download's own digests, and a real allowed_signers file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/sha512.h"
#include "sshsig/signature.h"
#include "sshsig/wire.h"
#include "support/http_server.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"
#include "updater/install/installer.h"
#include "updater/install/installer_fixture.h"
#include "updater/install/release_check.h"

namespace kolvo::updater {
namespace {

using sshsig::AppendWireString;
using sshsig::FormatSshSignature;
using sshsig::ParseSshSignature;
using sshsig::SshSignature;
using sshsig::SshSignedData;
using ::testing::HasSubstr;
using testing::SshKey;
using testing::TempDir;
using testing::WriteFile;

constexpr char kRelease[] = "kolvo-node release 2.0.0\n";
constexpr char kTampered[] = "kolvo-node release 2.0.0 with a little something\n";
constexpr std::string_view kNs = kReleaseNamespace;

std::string Sha256Hex(std::string_view data) {
  auto digest = Sha256::New();
  EXPECT_TRUE(digest && digest->Update(data));
  return *digest->HexDigest();
}

// Keys are slow to make (RSA most of all), so the suite shares one of each.
struct Keys {
  // Declared first because members initialize in declaration order and every key below builds its
  // path with dir.Join, so dir must exist before them; the key files live as long as this object.
  TempDir dir;
  SshKey ed25519 = testing::MakeSshKey(dir.Join("ed25519"), "ed25519");
  SshKey ed25519_other = testing::MakeSshKey(dir.Join("ed25519-other"), "ed25519");
  SshKey ecdsa = testing::MakeSshKey(dir.Join("ecdsa"), "ecdsa", {"-b", "256"});
  SshKey rsa = testing::MakeSshKey(dir.Join("rsa"), "rsa", {"-b", "2048"});
  SshKey ecdsa384 = testing::MakeSshKey(dir.Join("ecdsa384"), "ecdsa", {"-b", "384"});
};

class ReleaseSignatureTest : public ::testing::Test {
 protected:
  // One Keys object is created per suite and reached through the static keys_, so every TEST_F in
  // this suite signs with the same key pairs.
  static void SetUpTestSuite() { keys_ = new Keys; }
  static void TearDownTestSuite() {
    // Deleting keys_ also destroys its TempDir, and nulling the pointer leaves no stale pointer
    // for a later suite.
    delete keys_;
    keys_ = nullptr;
  }

  // The handler reads `served` through `this` at request time, so a test that assigns `served`
  // before downloading changes what the next download receives. The allowed_signers path is only
  // set here and the file is never written, which FileOfAnotherUserOrMissingIsRefused relies on.
  void SetUp() override {
    server.server().Get("/release", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served, "application/octet-stream");
    });
    server.Start();
    // Sign always signs this file, which holds kRelease whatever `served` later holds, so a
    // tampered download is checked against a signature over the original bytes.
    WriteFile(dir.Join("release"), kRelease);
    cfg.security.allowed_signers = dir.Join("allowed_signers");
  }

  // An empty `hash` is passed on to testing::SshSign unchanged, which leaves the choice of hash to
  // that helper.
  std::string Sign(const SshKey& key, std::string_view ns = kNs, const std::string& hash = "") {
    return testing::SshSign(key, dir.Join("release"), std::string(ns), hash);
  }

  // Downloads what the server serves, announcing its true digest, and verifies it against
  // `signature`.
  Status DownloadAndVerify(const std::string& signature) {
    UpdateAction action;
    action.action = "update";
    action.version = "2.0.0";
    action.download_url = server.URL("/release");
    // The digest is taken from what the server will actually send, so the SHA-256 check passes
    // even for tampered content and the refusal comes from the signature check alone.
    action.sha256 = Sha256Hex(served);
    action.signature = signature;
    Installer installer(cfg);
    auto got = installer.Download(Context::Background(), action);
    // A failed download is turned into a Status here, so callers see download and verification
    // failures in the same form.
    if (!got) return Fail(got.error());
    return installer.Verify(*got, action);
  }

  static Keys* keys_;
  TempDir dir;
  // Relies on dir being declared before cfg, since InstallerConfig reads dir while cfg is being
  // initialized.
  Config cfg = InstallerConfig(dir);
  testing::TestHttpServer server;
  std::string served = kRelease;
};

Keys* ReleaseSignatureTest::keys_ = nullptr;

std::string Line(const SshKey& key, const std::string& options = "") {
  return "publisher@example.org " + (options.empty() ? "" : options + " ") + key.public_line + "\n";
}

// Each case writes allowed_signers with its own text and mode, serves its own bytes, downloads
// through the installer and checks either acceptance or a fragment of the refusal.
TEST_F(ReleaseSignatureTest, Cases) {
  const Keys& k = *keys_;
  struct Case {
    const char* name;
    std::string signers;
    // Kept as a function so each signature is made inside the loop, after that case's file is
    // written; cases that need no key return a fixed string.
    std::function<std::string()> signature;
    std::string error;  // a part of the refusal; empty when the release is accepted
    // Defaults to the bytes that were signed; only the tampered case serves something else.
    const char* served = kRelease;
    // Defaults to 0644, which is writable by the owner only, so only the cases that set 0664 or
    // 0646 test the group and others check.
    unsigned mode = 0644;
  };
  const Case cases[] = {
      {"ed25519, SHA-512", Line(k.ed25519), [&] { return Sign(k.ed25519); }, ""},
      {"ed25519, SHA-256", Line(k.ed25519), [&] { return Sign(k.ed25519, kNs, "sha256"); }, ""},
      {"ECDSA P-256", Line(k.ecdsa), [&] { return Sign(k.ecdsa); }, ""},
      {"RSA, rsa-sha2-512", Line(k.rsa), [&] { return Sign(k.rsa); }, ""},
      {"RSA, SHA-256 message digest", Line(k.rsa), [&] { return Sign(k.rsa, kNs, "sha256"); }, ""},
      {"two keys, the first signs", "# rotation\n" + Line(k.ed25519) + Line(k.ecdsa),
       [&] { return Sign(k.ed25519); }, ""},
      {"two keys, the second signs", Line(k.ed25519) + "\n" + Line(k.ecdsa),
       [&] { return Sign(k.ecdsa); }, ""},
      {"namespaces option lists ours", Line(k.ed25519, "namespaces=\"file,kolvo-node-release\""),
       [&] { return Sign(k.ed25519); }, ""},
      {"inside its window", Line(k.ed25519, "valid-after=\"20200101\",valid-before=\"29991231Z\""),
       [&] { return Sign(k.ed25519); }, ""},
      {"retired key", Line(k.ed25519, "valid-before=\"20240101\""), [&] { return Sign(k.ed25519); },
       "signature key " + k.ed25519.fingerprint + " is outside its validity window (" +
           "ALLOWED line 1: valid-before 20240101)"},
      {"key not valid yet", Line(k.ed25519, "valid-after=\"299901010000Z\""),
       [&] { return Sign(k.ed25519); }, "is outside its validity window"},
      {"retired key beside its successor",
       Line(k.ed25519, "valid-before=\"20240101\"") + Line(k.ecdsa),
       [&] { return Sign(k.ed25519); }, "is outside its validity window"},
      {"another namespace", Line(k.ed25519), [&] { return Sign(k.ed25519, "file"); },
       "signature namespace is \"file\", not \"kolvo-node-release\""},
      // What a signature carries is quoted, so no field of it can break the report's line.
      {"namespace with a line break", Line(k.ed25519),
       [&] { return Sign(k.ed25519, "kolvo-node-release\nforged: yes"); },
       "signature namespace is \"kolvo-node-release\\nforged: yes\", not"},
      {"key limited to another namespace", Line(k.ed25519, "namespaces=\"file\""),
       [&] { return Sign(k.ed25519); },
       "signature key " + k.ed25519.fingerprint + " may not sign \"kolvo-node-release\""},
      {"unknown key", Line(k.ed25519), [&] { return Sign(k.ed25519_other); },
       "signature key " + k.ed25519_other.fingerprint + " is not an allowed signer in ALLOWED"},
      {"blank signature", Line(k.ed25519), [] { return std::string(" \n"); },
       "release is not signed"},
      {"not armored", Line(k.ed25519), [] { return std::string("c2lnbmF0dXJl"); },
       "signature is malformed: it does not begin with -----BEGIN SSH SIGNATURE-----"},
      {"base64 broken", Line(k.ed25519),
       [&] {
         std::string sig = Sign(k.ed25519);
         // The begin marker line is 30 characters with its line break, so index 40 lies inside the
         // base64 body, and '*' is not a base64 character.
         sig[40] = '*';
         return sig;
       },
       "signature is malformed: the armor is not valid base64"},
      {"signature bytes cut short", Line(k.ed25519),
       [&] {
         std::string sig = Sign(k.ed25519);
         const size_t end = sig.find("\n-----END");
         // Drops the eight characters just before the line break that precedes the end marker, so
         // the base64 still decodes but the decoded blob ends early.
         return sig.substr(0, end - 8) + sig.substr(end);
       },
       "signature is malformed"},
      {"tampered release, digest announced", Line(k.ed25519), [&] { return Sign(k.ed25519); },
       "signature does not match the release (key " + k.ed25519.fingerprint + ")", kTampered},
      {"group-writable file", Line(k.ed25519), [&] { return Sign(k.ed25519); },
       "allowed signers ALLOWED is writable by group or others (mode 0664)", kRelease, 0664},
      {"world-writable file", Line(k.ed25519), [&] { return Sign(k.ed25519); },
       "is writable by group or others (mode 0646)", kRelease, 0646},
      {"only comments", "# nobody yet\n\n", [&] { return Sign(k.ed25519); },
       "allowed signers ALLOWED holds no key"},
      {"cert-authority", Line(k.ed25519) + Line(k.ecdsa, "cert-authority"),
       [&] { return Sign(k.ed25519); },
       "allowed signers ALLOWED: line 2: cert-authority is not supported"},
      {"unknown option", Line(k.ed25519, "no-touch-required"), [&] { return Sign(k.ed25519); },
       "allowed signers ALLOWED: line 1: unknown option \"no-touch-required\""},
      {"unknown key type", "a@b ssh-dss AAAAB3NzaC1kc3M=\n" + Line(k.ed25519),
       [&] { return Sign(k.ed25519); },
       "allowed signers ALLOWED: line 1: key type \"ssh-dss\" is not supported"},
      {"unreadable time", Line(k.ed25519, "valid-before=\"2024-01-01\""),
       [&] { return Sign(k.ed25519); },
       "line 1: option valid-before: \"2024-01-01\" is not a time in the form "
       "YYYYMMDD[HHMM[SS]][Z]"},
  };
  const std::string allowed = cfg.security.allowed_signers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(allowed, c.signers, c.mode);
    // The exact mode matters because the refusals quote it, e.g. "mode 0664".
    ASSERT_EQ(::chmod(allowed.c_str(), c.mode), 0);  // whatever the umask
    served = c.served;
    const std::string signature = c.signature();
    const Status got = DownloadAndVerify(signature);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    // An unexpected acceptance ends the whole test here, because the following lines need an error
    // to read.
    ASSERT_FALSE(got);
    std::string want = c.error;
    // Every "ALLOWED" placeholder in the expected text becomes the real path; 7 is the length of
    // "ALLOWED", so the replacement covers exactly the placeholder.
    for (size_t at; (at = want.find("ALLOWED")) != std::string::npos;) {
      want.replace(at, 7, allowed);
    }
    EXPECT_THAT(got.error().message(), HasSubstr(want));
    // Every refusal must stay on a single line, which is also what the "namespace with a line
    // break" case checks from the signature side.
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos);
  }
}

// An Ed25519 key held in-process, to sign what ssh-keygen -Y sign never writes.
class OwnEd25519Key {
 public:
  // EVP_PKEY_Q_keygen creates a fresh Ed25519 pair; the unique_ptr frees it with EVP_PKEY_free
  // when the object goes away.
  OwnEd25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    EXPECT_NE(key_, nullptr);
  }

  // Appends the key type and then the 32 raw public key bytes as two wire strings, the blob that
  // both the public line and the signature embed.
  std::string Blob() const {
    unsigned char raw[32];
    size_t size = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &size), 1);
    std::string blob;
    AppendWireString(blob, "ssh-ed25519");
    AppendWireString(blob, std::string_view(reinterpret_cast<char*>(raw), size));
    return blob;
  }

  std::string PublicLine() const { return "ssh-ed25519 " + EncodeBase64(Blob()); }

  // The armored SSHSIG signature of `message`'s SHA-512 in our namespace, with `reserved` in the
  // field ssh-keygen leaves empty.
  std::string SignArmored(std::string_view message, std::string_view reserved) const {
    // The last field starts empty and receives the encoded signature further down, once the signed
    // data exists.
    SshSignature sig{Blob(), std::string(kNs), std::string(reserved), "sha512", ""};
    unsigned char digest[64];
    // SHA-512 gives 64 bytes; that digest, not the message itself, is what SshSignedData wraps
    // together with the namespace, reserved field and hash name.
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, nullptr, EVP_sha512(), nullptr),
              1);
    const std::string data =
        SshSignedData(sig, std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char raw[64];
    size_t size = sizeof raw;
    // Ed25519 in OpenSSL takes no separate digest, so the algorithm is NULL and signing must go
    // through the one-shot EVP_DigestSign. Its signatures are always 64 bytes, which is why raw
    // has that size.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), raw, &size,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    // The signature field is itself built as the algorithm name followed by the raw signature
    // bytes, the same layout as the public key blob.
    AppendWireString(sig.signature, "ssh-ed25519");
    AppendWireString(sig.signature, std::string_view(reinterpret_cast<char*>(raw), size));
    return FormatSshSignature(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Sets TZ for this process while it lives, and puts back what was there.
class ScopedTz {
 public:
  // The old value is saved before it is overwritten. An empty `tz` leaves TZ as it was, and tzset
  // runs either way so that local-time conversions use whatever TZ now holds.
  explicit ScopedTz(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    if (!tz.empty()) ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  ~ScopedTz() {
    // Restores the saved TZ, or unsets it if it was unset before; tzset again so later conversions
    // in this process no longer see the row's zone.
    saved_ ? ::setenv("TZ", saved_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Renders a moment as UTC in the form YYYYMMDDHHMMSSZ, the text handed to SshVerify as the
// verification time; kNow becomes "20250115120000Z".
std::string VerifyTimeText(std::chrono::sys_seconds at) {
  const std::time_t t = at.time_since_epoch().count();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

// The updater never reads allowed_signers or a signature more widely than ssh-keygen -Y verify:
// every row goes through both, with the same file, namespace, moment and zone. Where ssh-keygen
// accepts and the updater does not, the manual page says so.
TEST_F(ReleaseSignatureTest, NeverAcceptsWhatSshKeygenRefuses) {
  using namespace std::chrono;
  const Keys& k = *keys_;
  const OwnEd25519Key own;
  const std::string ed = k.ed25519.public_line;
  const std::string signed_release = Sign(k.ed25519);
  // 2025-01-15T12:00Z lies after every past bound used in the rows, such as valid-before 20240101,
  // and before the far-future ones.
  constexpr sys_seconds kNow = sys_days(2025y / January / 15) + 12h;
  // 2027-06-30T22:30Z is half an hour before 20270701 read as Berlin standard time (23:00Z). The
  // summer rows move this moment by +30min to reach that bound exactly, and by a further second to
  // pass it.
  constexpr sys_seconds kBerlinSummer = sys_days(2027y / June / 30) + 22h + 30min;
  struct Row {
    const char* name;
    std::string signers;
    std::string signature;
    std::string error;        // a part of the updater's refusal; empty when it accepts
    bool ssh_keygen_accepts;  // its verdict as seen on OpenSSH 9.2
    sys_seconds at = kNow;
    const char* tz = "UTC";
    // Principal given to ssh-keygen; the rows that test "!dev" and "*@example.org" pass that
    // literal text.
    const char* principal = "ops";
  };
  // In the time rows, Tokyo midnight of 19700101 is 1969-12-31T15:00Z, before the epoch, so it is
  // refused. 196912312000 in New York standard time is 1970-01-01T01:00Z, so it is accepted. In
  // Dublin, 20270101 read as standard time is 2026-12-31T23:00Z, half an hour before that row's
  // moment.
  const Row rows[] = {
      {"plain line", "ops " + ed + "\n", signed_release, "", true},
      {"line ends in CR LF", "ops " + ed + " \r\n", signed_release, "", true},
      // ssh-keygen ends the principals at the CR and keeps the options.
      {"CR inside the line", "ops\rnamespaces=\"git\",valid-before=\"20200101\" " + ed + "\n",
       signed_release, "line 1: carriage return inside the line", false},
      {"control character in the comment", "ops " + ed + " x\x01y\n", signed_release,
       "line 1: control character \"\\x01\" in the line", true},
      {"negated principal", "!dev " + ed + "\n", signed_release,
       "line 1: negated principals (\"!\") are not supported", false, kNow, "UTC", "!dev"},
      {"principal pattern", "*@example.org " + ed + "\n", signed_release, "", true, kNow, "UTC",
       "*@example.org"},

      {"namespace pattern *", "ops namespaces=\"kolvo-*\" " + ed + "\n", signed_release, "", true},
      {"namespace pattern ?", "ops namespaces=\"git,kolvo-node-releas?\" " + ed + "\n",
       signed_release, "", true},
      {"namespace pattern is case-sensitive", "ops namespaces=\"KOLVO-*\" " + ed + "\n",
       signed_release, "may not sign", false},
      {"negation wins after a match", "ops namespaces=\"*,!kolvo-*\" " + ed + "\n", signed_release,
       "may not sign", false},
      {"negation wins before a match", "ops namespaces=\"!*release,kolvo-*\" " + ed + "\n",
       signed_release, "may not sign", false},
      {"negation of another namespace", "ops namespaces=\"!git,*\" " + ed + "\n", signed_release,
       "", true},
      {"only a negation", "ops namespaces=\"!git\" " + ed + "\n", signed_release, "may not sign",
       false},
      {"empty namespace entries", "ops namespaces=\",kolvo-node-release,\" " + ed + "\n",
       signed_release, "", true},

      {"bound before 1970", "ops valid-after=\"19600101\" " + ed + "\n", signed_release,
       "line 1: option valid-after: \"19600101\" is not after 1970-01-01T00:00:00Z", false},
      {"bound at the epoch", "ops valid-before=\"19700101000000Z\" " + ed + "\n", signed_release,
       "is not after 1970-01-01T00:00:00Z", false},
      {"bound a second after the epoch", "ops valid-after=\"19700101000001Z\" " + ed + "\n",
       signed_release, "", true},
      {"local midnight of 1970 is before the epoch in Tokyo",
       "ops valid-after=\"19700101\" " + ed + "\n", signed_release, "is not after 1970", false,
       kNow, "Asia/Tokyo"},
      {"1969 in New York is after the epoch", "ops valid-after=\"196912312000\" " + ed + "\n",
       signed_release, "", true, kNow, "America/New_York"},
      {"UTC suffixes",
       "ops valid-after=\"20240101z\",valid-before=\"99991231235959utc\" " + ed + "\n",
       signed_release, "", true},
      {"a day that does not exist", "ops valid-after=\"20240230Z\" " + ed + "\n", signed_release,
       "is not a time in the form", true},
      {"time after its end", "ops valid-before=\"20240101Z\" " + ed + "\n", signed_release,
       "outside its validity window", false},

      // Local times are standard time all year: 20270701 in Berlin is 2027-06-30T23:00Z.
      {"summer valid-after, an hour early", "ops valid-after=\"20270701\" " + ed + "\n",
       signed_release, "outside its validity window", false, kBerlinSummer, "Europe/Berlin"},
      {"summer valid-after reached", "ops valid-after=\"20270701\" " + ed + "\n", signed_release,
       "", true, kBerlinSummer + 30min, "Europe/Berlin"},
      {"summer valid-before not yet passed", "ops valid-before=\"20270701\" " + ed + "\n",
       signed_release, "", true, kBerlinSummer + 30min, "Europe/Berlin"},
      {"summer valid-before passed", "ops valid-before=\"20270701\" " + ed + "\n", signed_release,
       "outside its validity window", false, kBerlinSummer + 30min + 1s, "Europe/Berlin"},
      // Dublin's winter is its daylight-saving time, an hour behind its standard time.
      {"Dublin winter valid-after", "ops valid-after=\"20270101\" " + ed + "\n", signed_release, "",
       true, sys_days(2026y / December / 31) + 23h + 30min, "Europe/Dublin"},

      {"P-384 key beside a good line", "ops " + k.ecdsa384.public_line + "\nops " + ed + "\n",
       signed_release, "line 1: key type \"ecdsa-sha2-nistp384\" is not supported", true},
      {"cert-authority beside a good line",
       "ops cert-authority " + k.ecdsa.public_line + "\nops " + ed + "\n", signed_release,
       "line 1: cert-authority is not supported", true},
      {"unknown option beside a good line", "ops no-touch-required " + ed + "\nops " + ed + "\n",
       signed_release, "line 1: unknown option", true},

      {"text after the armor", "ops " + ed + "\n", signed_release + "trailer\n", "", true},
      {"blank line before the armor", "ops " + ed + "\n", "\n" + signed_release,
       "signature is malformed: it does not begin with", false},
      {"CR after the begin marker", "ops " + ed + "\n",
       [&] {
         std::string crlf;
         for (char c : signed_release)
           crlf += c == '\n' ? "\r\n" : std::string(1, c);
         return crlf;
       }(),
       "signature is malformed: text follows the begin marker on its line", false},
      {"blank line inside the armor", "ops " + ed + "\n",
       [&] {
         std::string sig = signed_release;
         // Inserts an empty line right after the begin marker line, i.e. at the start of the
         // base64 body.
         sig.insert(sig.find('\n') + 1, "\n");
         return sig;
       }(),
       "signature is malformed: blank line inside the armor", true},

      {"own key, nothing reserved", "ops " + own.PublicLine() + "\n", own.SignArmored(kRelease, ""),
       "", true},
      // Signed with the reserved field, which ssh-keygen verifies as though it were empty.
      {"own key signs a reserved field", "ops " + own.PublicLine() + "\n",
       own.SignArmored(kRelease, "x"), "signature is malformed: the reserved field is not empty",
       false},
      // Signed without, then given one: ssh-keygen still verifies it.
      {"reserved field added after signing", "ops " + ed + "\n",
       [&] {
         Result<SshSignature> sig = ParseSshSignature(signed_release);
         EXPECT_TRUE(sig);
         // Only the reserved field changes while the signature bytes stay as made, so the signed
         // data no longer agrees with the envelope.
         sig->reserved = "x";
         return FormatSshSignature(*sig);
       }(),
       "signature is malformed: the reserved field is not empty", true},
  };

  // ssh-keygen's verdicts are compared only when it is present and executable; the updater's own
  // verdicts are checked either way.
  const bool have_ssh_keygen = ::access(testing::kSshKeygen, X_OK) == 0;
  const std::string allowed = cfg.security.allowed_signers;
  const std::string signature_file = dir.Join("release.sig");
  // Digests of the original release are passed directly, so CheckReleaseSignature is exercised
  // without a download and without reading the release file.
  const ReleaseDigests digests{Sha256Hex(kRelease), [] {
                                 auto digest = Sha512::New();
                                 EXPECT_TRUE(digest && digest->Update(std::string_view(kRelease)));
                                 return *digest->HexDigest();
                               }()};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(allowed, row.signers);
    // This file exists only for ssh-keygen; the updater is handed the same text directly as
    // row.signature.
    WriteFile(signature_file, row.signature);
    Status got;
    {
      // The scope closes before SshVerify, so TZ is restored before ssh-keygen runs; the zone is
      // passed to SshVerify separately.
      const ScopedTz tz(row.tz);
      got = CheckReleaseSignature(row.signature, allowed, digests, row.at);
    }
    if (row.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else if (got) {
      // Unlike an ASSERT, this records the failure and keeps going, so ssh-keygen's verdict for
      // the row is still compared.
      ADD_FAILURE() << "the updater accepts; want a refusal with: " << row.error;
    } else {
      EXPECT_THAT(got.error().message(), HasSubstr(row.error));
    }
    if (!have_ssh_keygen) continue;
    const testing::SshVerdict ssh =
        testing::SshVerify(allowed, row.principal, std::string(kNs), signature_file,
                           dir.Join("release"), VerifyTimeText(row.at), row.tz);
    if (got) {
      // The central rule: an acceptance by the updater with no acceptance by ssh-keygen fails the
      // test, whatever the row expects.
      EXPECT_TRUE(ssh.accepted) << "the updater accepts, ssh-keygen refuses: " << ssh.output;
    }
    // Also pins ssh-keygen's verdict to the recorded one, so a change in ssh-keygen's behaviour
    // shows up as a failure rather than passing silently.
    EXPECT_EQ(ssh.accepted, row.ssh_keygen_accepts) << ssh.output;
  }
  // Skipping after the loop keeps the failures already recorded for the updater, and marks the run
  // as incomplete only for the ssh-keygen half.
  if (!have_ssh_keygen)
    GTEST_SKIP() << testing::kSshKeygen << " is absent: checked the updater only";
}

TEST_F(ReleaseSignatureTest, FileOfAnotherUserOrMissingIsRefused) {
  const std::string allowed = cfg.security.allowed_signers;
  const std::string signature = Sign(keys_->ed25519);

  // SetUp never writes allowed_signers, so the first check sees the open error, matched in full.
  const Status missing = DownloadAndVerify(signature);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "allowed signers: open " + allowed + ": no such file or directory");

  WriteFile(allowed, Line(keys_->ed25519));
  // The missing-file check above has already run, so without root only the ownership half is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  // Both the owner and the group change to an id other than the test's, so the refusal must come
  // from the owner check.
  ASSERT_EQ(::chown(allowed.c_str(), 65534, 65534), 0);
  const Status foreign = DownloadAndVerify(signature);
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(),
              HasSubstr("allowed signers " + allowed + " is owned by uid 65534"));
}

// Each verification reads the file again: a key added later counts, a key retired later no
// longer does, with the same installer.
TEST_F(ReleaseSignatureTest, FileIsReadAtEveryVerification) {
  const std::string allowed = cfg.security.allowed_signers;
  UpdateAction action;
  action.action = "update";
  action.version = "2.0.0";
  action.download_url = server.URL("/release");
  action.sha256 = Sha256Hex(kRelease);
  action.signature = Sign(keys_->ecdsa);
  Installer installer(cfg);
  // Download succeeds while allowed_signers does not exist yet, so the file is first read in
  // Verify and not during the download.
  auto got = installer.Download(Context::Background(), action);
  ASSERT_TRUE(got) << got.error().message();

  WriteFile(allowed, Line(keys_->ed25519));
  // The signature is from the ECDSA key, which this file does not list.
  EXPECT_FALSE(installer.Verify(*got, action));
  WriteFile(allowed, Line(keys_->ed25519) + Line(keys_->ecdsa));
  EXPECT_TRUE(installer.Verify(*got, action));
  WriteFile(allowed, Line(keys_->ed25519) + Line(keys_->ecdsa, "valid-before=\"20000101\""));
  // Expired since 2000, the ECDSA line no longer counts even though it is still listed beside
  // another key.
  EXPECT_FALSE(installer.Verify(*got, action));
}

// Without the setting nothing changes: no SHA-512 is taken and the signature is not looked at.
TEST_F(ReleaseSignatureTest, WithoutSignersTheSignatureIsNotChecked) {
  cfg.security.allowed_signers.clear();
  UpdateAction action;
  action.action = "update";
  action.version = "2.0.0";
  action.download_url = server.URL("/release");
  action.sha256 = Sha256Hex(kRelease);
  // Text that would be refused as "not armored" if it were examined, so acceptance shows that it
  // was skipped.
  action.signature = "not a signature";
  Installer installer(cfg);
  auto got = installer.Download(Context::Background(), action);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->sha512.empty());
  EXPECT_TRUE(installer.Verify(*got, action));
}

// The placeholder key keeps stopping every update, signed or not, after the digest checks.
TEST_F(ReleaseSignatureTest, PlaceholderKeyStillStopsEveryUpdate) {
  WriteFile(cfg.security.allowed_signers, Line(keys_->ed25519));
  // Any non-empty value is set here, together with a valid signer and signature, to show that this
  // refusal comes regardless.
  cfg.security.signature_public_key = "anything";
  const Status got = DownloadAndVerify(Sign(keys_->ed25519));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "signature verification is configured but not implemented yet");
}

}  // namespace
}  // namespace kolvo::updater
