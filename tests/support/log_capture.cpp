/*
 * Tests read the logger's output through a pipe: the Logger writes into its write end, and Take()
 * drains the read end, returning only what has arrived so far.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kolvo::testing {

LogCapture::LogCapture() {
  EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
  logger_ = std::make_unique<Logger>(fds_[1]);
}

LogCapture::~LogCapture() {
  // The logger goes first, so nothing writes to the pipe after its ends are closed.
  logger_.reset();
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // This stops at the first read that yields nothing: 0 at the pipe's end, or -1, which on a
  // non-blocking pipe also covers one that is empty for now.
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string LogCapture::Take() {
  return ReadAvailable(fds_[0]);
}

}  // namespace kolvo::testing
