/*
 * Drives /usr/bin/ssh-keygen through RunProgram to make keys, sign files and verify signatures,
 * turning its files and output into values for tests. Each step checks the exit code with a gtest
 * expectation, so a failure is reported but the function still returns what it could read.
 */
#include "support/ssh_keys.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kolvo::testing {

SshKey MakeSshKey(const std::string& path, const std::string& type,
                  const std::vector<std::string>& extra) {
  // -N with an empty argument gives no passphrase, -q silences progress output, and -C sets the
  // comment to test@TYPE.
  std::vector<std::string> argv = {kSshKeygen, "-q", "-t",           type, "-N",
                                   "",         "-C", "test@" + type, "-f", path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const ProgramResult made = RunProgram(argv);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  SshKey key;
  key.path = path;
  key.public_line = ReadFile(path + ".pub");
  while (!key.public_line.empty() && key.public_line.back() == '\n')
    key.public_line.pop_back();
  const ProgramResult listed = RunProgram({kSshKeygen, "-l", "-E", "sha256", "-f", path + ".pub"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // "256 SHA256:xxxx comment (ED25519)"
  const size_t start = listed.out.find(' ');
  // The fingerprint is the text between the first and second space: "256 SHA256:abc test@ed25519
  // (ED25519)" gives "SHA256:abc"; if either space is missing it stays empty.
  const size_t end = listed.out.find(' ', start + 1);
  if (start != std::string::npos && end != std::string::npos) {
    key.fingerprint = listed.out.substr(start + 1, end - start - 1);
  }
  return key;
}

std::string SshSign(const SshKey& key, const std::string& file, const std::string& name_space,
                    const std::string& hashalg) {
  ::unlink((file + ".sig").c_str());  // ssh-keygen will not replace it unasked
  std::vector<std::string> argv = {kSshKeygen, "-Y",     "sign", "-q",
                                   "-f",       key.path, "-n",   name_space};
  if (!hashalg.empty()) {
    argv.push_back("-O");
    argv.push_back("hashalg=" + hashalg);
  }
  argv.push_back(file);
  const ProgramResult signed_ = RunProgram(argv);
  EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
  // The .sig file is read and then removed, so signing leaves only the input file behind.
  const std::string sig = ReadFile(file + ".sig");
  ::unlink((file + ".sig").c_str());
  return sig;
}

SshVerdict SshVerify(const std::string& signers_file, const std::string& principal,
                     const std::string& name_space, const std::string& signature_file,
                     const std::string& message_file, const std::string& verify_time,
                     const std::string& tz) {
  std::vector<std::string> argv = {kSshKeygen, "-Y", "verify",   "-f", signers_file,  "-I",
                                   principal,  "-n", name_space, "-s", signature_file};
  if (!verify_time.empty()) {
    argv.push_back("-O");
    argv.push_back("verify-time=" + verify_time);
  }
  ProgramOptions options;
  // ssh-keygen -Y verify reads the signed message from standard input.
  options.stdin_path = message_file;
  if (!tz.empty()) options.env["TZ"] = tz;
  const ProgramResult verified = RunProgram(argv, options);
  // 127 is the exit code of RunProgram's child when it cannot open stdin, change directory or
  // exec, which would otherwise look like a plain rejection.
  EXPECT_NE(verified.exit_code, 127) << "ssh-keygen did not start";
  // Both streams are kept so a failure message shows whatever ssh-keygen printed.
  return {verified.exit_code == 0, verified.out + verified.err};
}

}  // namespace kolvo::testing
