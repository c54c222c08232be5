/*
 * Cancellation and task tracking. A token and a source share one CancelState: cancelling sets its
 * flag once, wakes the waiters, and runs each registered callback, which its Registration removes
 * on destruction. A source built from a parent registers on it. TaskGroup counts detached threads,
 * Deadline pairs a source with a timer task, and RunEvery repeats until its token is cancelled.
 */
#include "base/task.h"

#include <thread>
#include <vector>

namespace kivora {

struct detail::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CancelToken::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

void CancelToken::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

CancelToken::Registration CancelToken::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = state_;
      return reg;
    }
  }
  // Already cancelled: the callback runs at once on the calling thread, and the returned
  // registration is empty, so destroying it does nothing.
  fn();
  return reg;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    this->~Registration();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelToken::Registration::~Registration() {
  // The state is held weakly, so a registration that outlives its state does nothing; after
  // cancellation the callbacks were swapped out, so the erase finds nothing.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

CancelSource::CancelSource(const CancelToken& parent) : CancelSource() {
  std::weak_ptr<detail::CancelState> weak = state_;
  parent_reg_ = std::make_shared<CancelToken::Registration>(parent.OnCancel([weak] {
    if (auto s = weak.lock()) CancelSource::CancelState(s);
  }));
}

void CancelSource::Cancel() const { CancelState(state_); }

void CancelSource::CancelState(const std::shared_ptr<detail::CancelState>& s) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    // Only the first cancellation runs the callbacks; later calls return here.
    if (s->cancelled) return;
    s->cancelled = true;
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  // Called without the lock: a callback may cancel or register on other tokens.
  for (auto& [id, fn] : callbacks) fn();
}

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}
TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    // Counted before the thread starts, so a Wait right after Go cannot see zero.
    ++state_->running;
  }
  std::thread([s = state_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release captures before the group learns the task ended
    std::lock_guard lock(s->mu);
    if (--s->running == 0) s->cv.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

Deadline::Deadline(const CancelToken& parent, std::chrono::nanoseconds limit) : src_(parent) {
  // The timer cancels the source only when `limit` passes before the destructor cancels the done
  // token.
  timer_.Go([src = src_, done = done_.Token(), limit] {
    if (!done.WaitFor(limit)) src.Cancel();
  });
}

Deadline::~Deadline() {
  done_.Cancel();
  timer_.Wait();
}

void RunEvery(const CancelToken& token, std::chrono::nanoseconds period, const std::function<void()>& fn) {
  auto next = std::chrono::steady_clock::now() + period;
  while (!token.WaitFor(next - std::chrono::steady_clock::now())) {
    fn();
    next += period;
    auto now = std::chrono::steady_clock::now();
    // Ticks follow the previous target, not the end of fn, so they do not drift. Example: with a
    // 10 s period and fn stalling 35 s, next falls behind now, so the next call comes 10 s later
    // instead of several at once.
    if (next < now) next = now + period;  // skip ticks missed while suspended
  }
}

}  // namespace kivora
