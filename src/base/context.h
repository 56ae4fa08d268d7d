#pragma once
// Cancellation and deadlines. A Context is a cheap shared handle; cancelling a context cancels
// every context derived from it and wakes everything waiting on them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kolvo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // Never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // Ends with "context deadline exceeded" once `timeout` has passed (or the parent's deadline,
  // whichever is first).
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);

  // "context canceled" (kCanceled) or "context deadline exceeded" (kDeadlineExceeded) once the
  // context has ended, otherwise nothing.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until `until` or until the context ends, whichever is first; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(std::chrono::nanoseconds duration) const;

  // Calls `fn` once, on the cancelling thread, when the context is cancelled (directly or
  // through a parent). Deadlines do not trigger it: code that blocks must bound its own waits by
  // Deadline(). Runs `fn` at once when the context is already cancelled. Unregisters on
  // destruction; after the destructor returns, `fn` is not running and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

Error CanceledError();
Error DeadlineExceededError();

// t + d, held at the end of the clock's range instead of wrapping into the past.
Context::Clock::time_point Later(Context::Clock::time_point t, std::chrono::nanoseconds d);

// Calls a derived context's cancel function when the scope ends, which releases what the context
// holds in its parent.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() {
    if (cancel_) cancel_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context::CancelFunc cancel_;
};

}  // namespace kolvo
