#include "updater/operator/host_readiness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "sshsig/allowed_signers.h"
#include "updater/config/tls_files.h"
#include "updater/state/cycle_lock.h"
#include "updater/state/state_dir.h"

namespace kolvo::updater {
namespace {

// Whether this process, with its effective ids and capabilities, may do `mode` on `path`; the
// errno that says why not otherwise (EROFS for a read-only mount, EACCES, ...).
int AccessError(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

// The binary is read in full for its backup.
void CheckBinaryReadable(const std::string& binary, std::vector<std::string>& problems) {
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) {
    problems.push_back("paths.current_binary: the installed binary cannot be backed up: " +
                       PathError("stat", binary, errno).message());
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    problems.push_back("paths.current_binary: " + binary + " is not a regular file");
    return;
  }
  if (const int err = AccessError(binary, R_OK); err != 0) {
    problems.push_back("paths.current_binary: the installed binary cannot be backed up: " +
                       PathError("open", binary, err).message());
  }
}

// A program the updater runs (argv[0] of a command of the configuration): found as RunProcess
// finds it, a regular file, executable by this process. `key` names the setting in the message.
void CheckProgram(const std::string& key, const std::string& program,
                  std::vector<std::string>& problems) {
  if (IsBlank(program)) {
    problems.push_back(key + ": the program is blank");
    return;
  }
  Result<std::string> found = LookPath(program);
  if (!found) {
    problems.push_back(key + ": " + found.error().message());
    return;
  }
  struct stat st {};
  if (::stat(found->c_str(), &st) != 0) {
    problems.push_back(key + ": " + PathError("stat", *found, errno).message());
  } else if (!S_ISREG(st.st_mode)) {
    problems.push_back(key + ": " + *found + " is not a regular file");
  } else if (const int err = AccessError(*found, X_OK); err != 0) {
    problems.push_back(key + ": " + PathError("exec", *found, err).message());
  }
}

// Every program the next update runs: the restart command (systemctl when unset), the install
// hooks and the health command, each only where the configuration would run it.
void CheckPrograms(const ServiceConfig& service, std::vector<std::string>& problems) {
  if (!service.skip_restart) {
    const bool configured = !service.restart_command.empty();
    CheckProgram(
        configured ? "service.restart_command" : "service.restart_command (unset: systemctl)",
        configured ? service.restart_command.front() : "systemctl", problems);
  }
  if (!service.pre_install.empty()) {
    CheckProgram("service.pre_install", service.pre_install.front(), problems);
  }
  if (!service.post_install.empty()) {
    CheckProgram("service.post_install", service.post_install.front(), problems);
  }
  if (!service.skip_health_check && !service.health_command.empty()) {
    CheckProgram("service.health_command", service.health_command.front(), problems);
  }
}

}  // namespace

std::vector<std::string> CheckWritableDirectory(const std::string& key, const std::string& dir) {
  // The nearest directory that exists is the one this process writes into: the rest of the path
  // is created in it.
  std::string existing = fs::Clean(dir);
  std::string missing;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT) return {key + ": " + PathError("stat", existing, errno).message()};
    missing = existing;
    const std::string parent = fs::Dir(existing);
    if (parent == existing) break;
    existing = parent;
  }
  if (!S_ISDIR(st.st_mode)) return {key + ": " + existing + " is not a directory"};
  if (const int err = AccessError(existing, W_OK | X_OK); err != 0) {
    const std::string what = missing.empty() ? existing + " is not writable"
                                             : missing + " does not exist and " + existing +
                                                   ", where it would be made, is not writable";
    return {key + ": " + what + ": " + ErrnoText(err)};
  }
  return {};
}

std::vector<std::string> CheckHostReadiness(const Config& config) {
  std::vector<std::string> problems;
  const auto add = [&](std::vector<std::string> more) {
    problems.insert(problems.end(), more.begin(), more.end());
  };

  const std::string binary = ResolvedBinaryPath(config.paths.current_binary);
  CheckBinaryReadable(binary, problems);
  add(CheckWritableDirectory("paths.current_binary", fs::Dir(binary)));
  add(CheckWritableDirectory("paths.work_dir", config.paths.work_dir));
  if (const std::string problem = StateDirProblem(config.paths.state_dir); !problem.empty()) {
    problems.push_back(problem.starts_with("paths.state_dir") ? problem
                                                              : "paths.state_dir: " + problem);
  } else {
    add(CheckWritableDirectory("paths.state_dir", config.paths.state_dir));
  }
  add(CheckWritableDirectory("paths.backup_dir", config.paths.backup_dir));
  CheckPrograms(config.service, problems);

  if (!IsBlank(config.security.allowed_signers)) {
    if (auto signers = sshsig::LoadAllowedSigners(config.security.allowed_signers); !signers) {
      problems.push_back("security.allowed_signers: " + signers.error().message());
    }
  }
  if (Status files = CheckTLSFiles(config.panel); !files) {
    problems.push_back(files.error().message());
  }
  if (!config.runtime.metrics_file.empty()) {
    add(CheckWritableDirectory("runtime.metrics_file", fs::Dir(config.runtime.metrics_file)));
  }
  return problems;
}

}  // namespace kolvo::updater
