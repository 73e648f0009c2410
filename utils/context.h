#pragma once
// Context: the one carrier of cancellation, deadlines and request-scoped
// values, shaped like Go's context. Copies share state; a child is done when
// its parent is. Done-callbacks run once, on the cancelling thread (or at
// once when the context is already done), never under the context's lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "utils/error.h"

namespace vesk::utils {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;
  using CancelCauseFunc = std::function<void(Error)>;

  // The root context: never done, no deadline, no values.
  static Context Background();
  Context() : Context(Background()) {}

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // Cancelling with a cause: Err() is ErrCanceled, Cause() the given error.
  static std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that carries one value under `key` (compared by address).
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

  bool Done() const;
  // No error while live; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until done or until `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Value under `key` from this context or an ancestor, or nullptr.
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  // Registers fn to run when the context is done; runs it at once if done.
  // The returned id removes it with RemoveOnDone before it has run; a removal
  // while it runs on another thread waits for it to finish, so what it refers
  // to may be destroyed once RemoveOnDone returns. Do not hold a lock the
  // callback takes while removing it.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vesk::utils
