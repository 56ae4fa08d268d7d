#pragma once
// Starts a program (usually the built updater's `run`) in the background, its standard output and
// error going to files, so that a test can signal it while it runs, read what it printed so far,
// and then collect its end.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace kolvo::testing {

class BackgroundProgram {
 public:
  // Output goes to `dir`/out and `dir`/err. `env` is added to the inherited environment.
  BackgroundProgram(const std::vector<std::string>& argv, const std::string& dir,
                    const std::map<std::string, std::string>& env = {});
  // Kills and reaps the program if it still runs.
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  std::string Out() const;
  std::string Err() const;

  // Polls (every few milliseconds, up to `limit`) until `done` holds; false when it never did.
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The program's end and everything it printed, or nothing when it still runs after `limit`.
  std::optional<ProgramResult> Wait(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace kolvo::testing
