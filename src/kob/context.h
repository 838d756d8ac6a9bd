// Call contexts of store requests: cancellation and an optional deadline.
//
// Every store call takes a Context. A derived context is cancelled when its
// parent is, or by its own cancel function; the HTTP layer polls Done() while
// it connects, sends and receives, and gives up with Err()'s text. The
// background context is never cancelled and has no deadline, which the
// completion of multipart uploads relies on.
//
// Contexts are shared, immutable handles; Cancel and Done are safe from any
// thread.
#ifndef SHIFTPOST_KOB_CONTEXT_H_
#define SHIFTPOST_KOB_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace shiftpost::kob {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never done.
  static Context Background();

  // A child that is done when `parent` is or when the returned function is
  // called (calling it again does nothing).
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  // A child that is also done once `deadline` has passed.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);

  // True once cancelled or past the deadline, here or in any ancestor.
  bool Done() const;

  // Why the context is done: "context canceled" or "context deadline
  // exceeded"; success while it is not done.
  Error Err() const;

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

  // The fixed errors Err() returns, for identity tests with Is().
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_CONTEXT_H_
