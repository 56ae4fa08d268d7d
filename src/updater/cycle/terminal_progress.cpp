/*
 * Draws a Runner's progress on a terminal descriptor, each line over the last, and ends it with a
 * line feed.
 */
#include "updater/cycle/terminal_progress.h"

#include <unistd.h>

#include "base/fs.h"

namespace kolvo::updater {

TerminalProgress::TerminalProgress(Runner& runner, int fd) : fd_(fd) {
  if (::isatty(fd) != 1) return;
  runner.OnProgress([this](const std::string& line) { Show(line); }, [this] { End(); });
}

void TerminalProgress::Show(const std::string& line) {
  std::string text = "\r" + line;
  // A 9-character line after a 12-character one gets 3 trailing spaces to cover the old text.
  if (line.size() < shown_) text.append(shown_ - line.size(), ' ');
  shown_ = line.size();
  fs::WriteOrDrop(fd_, text);
}

void TerminalProgress::End() {
  shown_ = 0;
  fs::WriteOrDrop(fd_, "\n");
}

}  // namespace kolvo::updater
