#pragma once
// `once` in a terminal: the download's progress as one line on standard error, rewritten in place
// and ended with a line feed when the download ends. Anywhere else (a pipe, a file, the journal)
// nothing is written, so that what scripts read stays as it is.
#include <cstddef>
#include <string>

#include "updater/cycle/runner.h"

namespace kolvo::updater {

class TerminalProgress {
 public:
  // Listens to `runner`'s progress when `fd` is a terminal; outlives the runner's cycles.
  TerminalProgress(Runner& runner, int fd);
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

 private:
  void Show(const std::string& line);
  void End();

  int fd_;
  size_t shown_ = 0;  // the length of the line on screen, which a shorter one must cover
};

}  // namespace kolvo::updater
