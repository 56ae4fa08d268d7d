#pragma once
// Runs a program (usually the built kolvo-node-updater) the way a user would, and captures what
// it printed.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kolvo::testing {

struct ProgramResult {
  std::string out;     // standard output
  std::string err;     // standard error
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
};

struct ProgramOptions {
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
  std::vector<std::string> unset_env;
  std::optional<std::string> stdin_path;  // standard input; /dev/null when absent
};

// Fills `exit_code` or `signal` from a status that waitpid returned.
void SetEndStatus(ProgramResult& result, int wait_status);

// argv[0] is the program path. Blocks until the program ends.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// The built updater and the built stand-in node service.
inline const char* UpdaterBinary() {
  return KOLVO_UPDATER_BIN;
}
inline const char* TestNodeBinary() {
  return KOLVO_TEST_NODE_BIN;
}

}  // namespace kolvo::testing
