/*
 * Implements Context as a chain of State nodes, each pointing to its parent. Cancel functions set
 * a node's flag, and Err and Deadline walk the chain to the root on every call.
 */
#include "kob/context.h"

namespace shiftpost::kob {

Context Context::Background() {
  // Allocated once and never freed, so every Background() shares one parentless State with no flag
  // or deadline.
  static const std::shared_ptr<State>* root = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*root);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  // The cancel function holds only a weak pointer, so it does not keep the state alive; once every
  // copy of the context is gone, calling it does nothing.
  std::weak_ptr<State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->cancelled.store(true);
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  auto now = Clock::now();
  // At each level cancellation is tested before the deadline, so a cancelled context reports
  // Canceled even past its deadline.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load()) return Canceled();
    if (s->deadline && now >= *s->deadline) return DeadlineExceeded();
  }
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // For example, a parent deadline at 5 s and a child deadline at 10 s yield 5 s.
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

const Error& Context::Canceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& Context::DeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

}  // namespace shiftpost::kob
