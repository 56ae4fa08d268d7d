#pragma once
// Keys and signatures made by ssh-keygen itself, so that the tests hold the updater to the format
// OpenSSH writes rather than to our own idea of it.

#include <string>
#include <vector>

namespace kolvo::testing {

inline constexpr char kSshKeygen[] = "/usr/bin/ssh-keygen";

struct SshKey {
  std::string path;         // the private key; path + ".pub" is the public one
  std::string public_line;  // "TYPE BASE64 COMMENT", without the line feed
  std::string fingerprint;  // "SHA256:..." as ssh-keygen -l prints it
};

// Makes a key without passphrase; `type` as for ssh-keygen -t, `extra` e.g. {"-b", "2048"}.
// Fails the current test when ssh-keygen does.
SshKey MakeSshKey(const std::string& path, const std::string& type,
                  const std::vector<std::string>& extra = {});

// The armored signature of `file` by `key` in `name_space`; `hashalg` "" for ssh-keygen's
// default (sha512). Fails the current test when ssh-keygen does.
std::string SshSign(const SshKey& key, const std::string& file, const std::string& name_space,
                    const std::string& hashalg = "");

// What `ssh-keygen -Y verify` says of `signature_file` over `message_file`, with the allowed
// signers file `signers_file`, principal `principal` and namespace `name_space`; `verify_time` as
// for -O verify-time= ("" for the present), `tz` the child's TZ ("" to inherit).
struct SshVerdict {
  bool accepted = false;
  std::string output;  // what it printed, for failure messages
};
SshVerdict SshVerify(const std::string& signers_file, const std::string& principal,
                     const std::string& name_space, const std::string& signature_file,
                     const std::string& message_file, const std::string& verify_time = "",
                     const std::string& tz = "");

}  // namespace kolvo::testing
