#pragma once
// A logger whose lines a test can read back: the logger writes into a pipe that nothing else
// reads, and Take() returns what arrived since the last call. The pipe does not block, so a
// test that logs more than it reads fails loudly instead of hanging.

#include <memory>
#include <string>

#include "base/log.h"

namespace kolvo::testing {

// Everything `fd` yields until its end, or until it would block when it does not block.
std::string ReadAvailable(int fd);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return *logger_; }
  std::string Take();

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<Logger> logger_;
};

}  // namespace kolvo::testing
