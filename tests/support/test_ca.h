#pragma once
// A private certificate authority for TLS tests, made with the openssl command-line tool: a CA
// certificate, and server and client certificates it signs, all EC P-256 so that making them is
// quick. Everything lives in a temporary directory of its own, gone with the object.

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kolvo::testing {

inline constexpr char kOpenssl[] = "/usr/bin/openssl";

class TestCA {
 public:
  enum class Usage {
    kServer,  // subjectAltName IP:127.0.0.1 and DNS:localhost, extendedKeyUsage serverAuth
    kClient,  // extendedKeyUsage clientAuth
  };
  // Paths of a PEM certificate and of its unencrypted PKCS#8 key (mode 0600).
  struct Issued {
    std::string cert;
    std::string key;
  };

  // Makes the CA key and its self-signed certificate, with `common_name` as subject. Fails the
  // current test when openssl does.
  explicit TestCA(const std::string& common_name = "Kolvo Test CA");
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate (PEM): what a client trusts, or what a server checks client certificates
  // against.
  const std::string& ca_cert() const { return ca_cert_; }

  // A certificate signed by this CA with subject CN=`name`, valid from now on for two years.
  // `name` ([A-Za-z0-9._-]+) also names the files; issuing the same name again replaces them.
  // Fails the current test when openssl does.
  Issued Issue(const std::string& name, Usage usage);

  // A copy of `issued`'s key protected by `passphrase` (PKCS#8, AES-256-CBC), mode 0600; returns
  // its path. Each call writes a new file.
  std::string EncryptedKey(const Issued& issued, const std::string& passphrase);

 private:
  // Runs openssl with `args`; fails the current test with its error output when it fails.
  bool Openssl(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});

  TempDir dir_;
  std::string config_;
  std::string ca_key_;
  std::string ca_cert_;
  int encrypted_keys_ = 0;
};

}  // namespace kolvo::testing
