#pragma once
// Error values and Result<T>: every operation that can fail returns one; nothing is thrown
// across a module boundary.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kolvo {

// Lets callers ask "was this cancelled?" without parsing message text.
// kBusy: something another process holds (a lock) kept this from starting.
enum class ErrorKind { kOther, kCanceled, kDeadlineExceeded, kBusy };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // An error whose text is `message` and which keeps `cause` reachable, like "health check
  // timeout: %w". The caller composes the full text; the cause is only carried.
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message), ErrorKind::kOther);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The system's description of an errno value in the platform's lower-case wording,
// e.g. "no such file or directory".
std::string ErrnoText(int err);

// "open /var/lib/x: no such file or directory"
Error PathError(std::string_view op, std::string_view path, int err);
// "rename /a /b: permission denied"
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace kolvo
