#pragma once
// Runs a program to its end and captures what it printed. The child starts with default signal
// dispositions and an empty signal mask, whatever the calling thread blocks or ignores, reads
// standard input from /dev/null, and writes standard output and standard error into one pipe so
// the capture keeps the order of writing; no other descriptor is inherited. The child leads a
// process group of its own. Cancelling the context, or reaching its deadline, kills with SIGKILL
// that whole group and every process still descended from the child, also one in a session or
// group of its own; a process whose parent ended before that (a daemon that forked twice) has
// left the tree and is not touched.

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kolvo {

struct ProcessResult {
  // Standard output and standard error, interleaved as written; standard output alone when
  // ProcessOptions::separate_error_output is set.
  std::string output;
  std::string error_output;  // standard error, when ProcessOptions::separate_error_output is set
  // None on exit status 0. Otherwise: "exit status 5", "signal: killed",
  // "signal: segmentation fault (core dumped)", `exec: "name": executable file not found in
  // $PATH`, "fork/exec /path: no such file or directory", "exec: no command", or the context's
  // own error when it had ended before the start.
  Status status;
  // The program's exit status when it ended by itself (0 included); -1 when it was killed, ended
  // by a signal or never started.
  int exit_code = -1;
  // Whether the program was started at all: false when it was not found, could not be spawned, or
  // the context had ended before the start.
  bool started = false;
};

struct ProcessOptions {
  // Variables set for the child on top of the environment it inherits, each replacing one of
  // the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Variables of the inherited environment the child does not get (secrets a hook has no use
  // for); one that `environment` sets is still set.
  std::vector<std::string> withheld_environment;
  // Standard error into a pipe of its own (ProcessResult::error_output): for a program whose
  // last word on standard error is its reason.
  bool separate_error_output = false;
};

// argv[0] names the program: with a slash it is a path, without one it is looked up in $PATH.
// The child inherits the environment (less ProcessOptions::withheld_environment) and the working
// directory.
ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// Finds `name` in the directories of $PATH (an empty entry means the working directory): the
// first regular file with an execute bit. Names with a slash are returned as they are.
Result<std::string> LookPath(const std::string& name);

// "killed", "terminated", "segmentation fault": the system's description, lower-cased.
std::string SignalDescription(int sig);

}  // namespace kolvo
