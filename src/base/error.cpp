#include "base/error.h"

#include "base/ascii.h"

#include <cstring>

namespace kolvo {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return ascii::LowerFirstLetter(strerror_r(err, buf, sizeof buf));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string msg;
  msg.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(
      ErrnoText(err));
  return Error(std::move(msg));
}

}  // namespace kolvo
