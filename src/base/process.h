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
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kolvo {

struct ProcessResult {
  std::string output;  // standard output and standard error, interleaved as written
  // None on exit status 0. Otherwise: "exit status 5", "signal: killed",
  // "signal: segmentation fault (core dumped)", `exec: "name": executable file not found in
  // $PATH`, "fork/exec /path: no such file or directory", "exec: no command", or the context's
  // own error when it had ended before the start.
  Status status;
  // Whether the program was started at all: false when it was not found, could not be spawned, or
  // the context had ended before the start.
  bool started = false;
};

// argv[0] names the program: with a slash it is a path, without one it is looked up in $PATH.
// The child inherits the environment and the working directory.
ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv);

// Finds `name` in the directories of $PATH (an empty entry means the working directory): the
// first regular file with an execute bit. Names with a slash are returned as they are.
Result<std::string> LookPath(const std::string& name);

// "killed", "terminated", "segmentation fault": the system's description, lower-cased.
std::string SignalDescription(int sig);

}  // namespace kolvo
