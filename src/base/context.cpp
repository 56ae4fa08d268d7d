/*
 * Each Context is a handle to a shared State node. A derived node holds its parent strongly, while
 * the parent holds its children only weakly, keyed by id, so ownership runs up the tree and
 * cancellation runs down it. Cancel marks a node, wakes its waiters, runs the callbacks registered
 * through OnCancel and then cancels its live children. Deadlines are only stored: Derive copies in
 * the earliest one, and Err and WaitUntil compare it with the clock, so reaching a deadline never
 * runs a callback.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace kolvo {

Error CanceledError() {
  return Error("context canceled", ErrorKind::kCanceled);
}
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;  // set by an explicit cancel, ours or an ancestor's
  // Already the earliest of this node's and its ancestors' deadlines, because Derive copies the
  // parent's in when it is sooner.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  uint64_t id_in_parent = 0;
  // One counter hands out both child ids and callback ids; they live in separate maps.
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Held while callbacks run, so that unregistering waits for a running callback.
  std::recursive_mutex callback_mu;

  // The parent is still alive here because this state holds it; erasing drops the stale weak
  // entry.
  ~State() {
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(id_in_parent);
    }
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> context;
  uint64_t id = 0;
};

namespace {

// Children and callbacks are copied out under `mu` and run without it, so a callback may call Err,
// OnCancel or another cancel. The recursive `callback_mu` lets a callback destroy its own
// Registration on this thread without deadlocking.
void Cancel(const std::shared_ptr<Context::State>& state) {
  std::map<uint64_t, std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mu);
    // A second cancel returns here, so each callback runs at most once.
    if (state->canceled) return;
    state->canceled = true;
    children.swap(state->children);
    callbacks = state->callbacks;
  }
  state->cv.notify_all();
  {
    std::lock_guard run(state->callback_mu);
    for (auto& [id, fn] : callbacks) {
      bool still_registered;
      {
        std::lock_guard lock(state->mu);
        // Erasing before the call means a Registration destroyed in the meantime finds nothing and
        // its callback is skipped.
        still_registered = state->callbacks.erase(id) > 0;
      }
      if (still_registered) fn();
    }
  }
  // The children map was swapped out, so a child's destructor finds nothing to erase in this node.
  for (auto& [id, weak] : children) {
    if (auto child = weak.lock()) Cancel(child);
  }
}

std::pair<std::shared_ptr<Context::State>, Context::CancelFunc> Derive(
    const std::shared_ptr<Context::State>& parent,
    std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = deadline;
  bool parent_canceled = false;
  {
    std::lock_guard lock(parent->mu);
    // For example, a parent deadline 10 s away and a requested one 30 s away give the child 10 s.
    if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
      child->deadline = parent->deadline;
    }
    if (parent->canceled) {
      parent_canceled = true;
    } else {
      child->parent = parent;
      child->id_in_parent = parent->next_id++;
      parent->children.emplace(child->id_in_parent, child);
    }
  }
  if (parent_canceled) child->canceled = true;
  std::weak_ptr<Context::State> weak = child;
  // The weak pointer keeps the cancel function from holding the state alive; once every handle is
  // gone, calling it does nothing.
  Context::CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) Cancel(s);
  };
  return {child, cancel};
}

}  // namespace

Context::Clock::time_point Later(Context::Clock::time_point t, std::chrono::nanoseconds d) {
  // Only positive durations saturate: t near max() plus one hour gives max(). Negative durations
  // are added as they are.
  if (d > std::chrono::nanoseconds::zero() && d >= Context::Clock::time_point::max() - t) {
    return Context::Clock::time_point::max();
  }
  return t + std::chrono::duration_cast<Context::Clock::duration>(d);
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto [state, cancel] = Derive(parent.state_, std::nullopt);
  return {Context(state), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Later(Clock::now(), timeout));
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto [state, cancel] = Derive(parent.state_, deadline);
  return {Context(state), cancel};
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->canceled) return CanceledError();
  // Cancellation is checked first, so it wins when both have happened.
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceededError();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  Clock::time_point limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  // Only Cancel notifies `cv`, so the wait is capped at the deadline to wake when the deadline
  // passes.
  state_->cv.wait_until(lock, limit, [&] { return state_->canceled; });
  if (state_->canceled) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds duration) const {
  return WaitUntil(Later(Clock::now(), duration));
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->canceled) {
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->context = state_;
      reg.state_->id = state_->next_id++;
      state_->callbacks.emplace(reg.state_->id, std::move(fn));
      return reg;
    }
  }
  // When the context is already cancelled, `fn` runs on the caller's thread and the returned
  // Registration is empty.
  fn();
  return reg;
}

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The old registration is moved into a temporary so that its destructor unregisters the
    // previous callback.
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  auto context = state_->context.lock();
  if (!context) return;
  {
    std::lock_guard lock(context->mu);
    // A successful erase means the callback had not started; otherwise it has already run or is
    // running now.
    if (context->callbacks.erase(state_->id) > 0) return;
  }
  // The callback may be running right now on the cancelling thread: wait for it to finish.
  std::lock_guard wait(context->callback_mu);
}

}  // namespace kolvo
