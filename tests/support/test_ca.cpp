/*
 * Builds a throwaway certificate authority by running /usr/bin/openssl in the object's own
 * TempDir. The constructor writes the extension config and makes the CA key and self-signed
 * certificate; Issue then makes a key, a signing request and a certificate signed by that CA with
 * server or client extensions; EncryptedKey rewraps an issued key under a passphrase. Every call
 * goes through Openssl, which turns a failed run into a test failure, and each method stops at its
 * first failed step.
 */
#include "support/test_ca.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace kolvo::testing {

namespace {

// Extensions for each kind of certificate; -subj gives the subjects, so the distinguished name
// section stays empty.
constexpr char kConfig[] = R"([req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
)";

// Names become file names and the /CN= subject, so only letters, digits, '.', '_' and '-' are
// accepted; a '/' would act as a separator in both.
bool PlainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

// Each argument gets a leading space, so "openssl" followed by Joined({"genpkey", "-out", "k"})
// reads "openssl genpkey -out k".
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args)
    text += " " + a;
  return text;
}

}  // namespace

// dir_ is declared before the path members, so it already exists when their initializers call
// Join.
TestCA::TestCA(const std::string& common_name)
    : config_(dir_.Join("openssl.cnf")),
      ca_key_(dir_.Join("ca.key")),
      ca_cert_(dir_.Join("ca.crt")) {
  WriteFile(config_, kConfig);
  if (!Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                ca_key_})) {
    return;
  }
  ::chmod(ca_key_.c_str(), 0600);
  Openssl({"req", "-x509", "-new", "-config", config_, "-extensions", "ca_ext", "-key", ca_key_,
           "-sha256", "-days", "3650", "-subj", "/CN=" + common_name, "-out", ca_cert_});
}

TestCA::Issued TestCA::Issue(const std::string& name, Usage usage) {
  // Paths are filled before any check, so a failed call still returns where the files would be.
  Issued issued{dir_.Join(name + ".crt"), dir_.Join(name + ".key")};
  if (!PlainName(name)) {
    ADD_FAILURE() << "certificate name \"" << name << "\" is not [A-Za-z0-9._-]+";
    return issued;
  }
  const std::string request = dir_.Join(name + ".csr");
  if (!Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                issued.key})) {
    return issued;
  }
  ::chmod(issued.key.c_str(), 0600);
  if (!Openssl({"req", "-new", "-config", config_, "-key", issued.key, "-subj", "/CN=" + name,
                "-out", request})) {
    return issued;
  }
  // -CAcreateserial makes ca.srl on first use; later issues reuse that file so each certificate
  // gets a new serial.
  Openssl({"x509",
           "-req",
           "-in",
           request,
           "-CA",
           ca_cert_,
           "-CAkey",
           ca_key_,
           "-CAserial",
           dir_.Join("ca.srl"),
           "-CAcreateserial",
           "-days",
           "730",
           "-sha256",
           "-extfile",
           config_,
           "-extensions",
           usage == Usage::kServer ? "server_ext" : "client_ext",
           "-out",
           issued.cert});
  return issued;
}

std::string TestCA::EncryptedKey(const Issued& issued, const std::string& passphrase) {
  // The pre-increment makes each call's file distinct: encrypted-1.key, then encrypted-2.key, and
  // so on.
  const std::string path = dir_.Join("encrypted-" + std::to_string(++encrypted_keys_) + ".key");
  // Through the environment, so that any passphrase passes unchanged and stays off the command
  // line.
  if (Openssl({"pkcs8", "-topk8", "-in", issued.key, "-v2", "aes-256-cbc", "-passout",
               "env:KOLVO_TEST_PASSPHRASE", "-out", path},
              {{"KOLVO_TEST_PASSPHRASE", passphrase}})) {
    ::chmod(path.c_str(), 0600);
  }
  return path;
}

bool TestCA::Openssl(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramOptions options;
  options.env = env;
  const ProgramResult result = RunProgram(argv, options);
  // Only exit code 0 counts as success; a signal leaves exit_code at -1, which is why the message
  // shows both.
  if (result.exit_code == 0) return true;
  ADD_FAILURE() << "openssl" << Joined(args) << " failed (exit " << result.exit_code << ", signal "
                << result.signal << "):\n"
                << result.err;
  return false;
}

}  // namespace kolvo::testing
