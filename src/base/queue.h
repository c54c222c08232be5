// A bounded first-in first-out queue between tasks. Producers that must never
// block (network readers) use TryPush and drop what does not fit; others wait
// for room. Consumers wait for an item, their cancellation, a time limit or
// Close, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.h"

namespace kivora {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full or closed; `v` is then dropped.
  bool TryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits while the queue is full; false when `ctx` ends or the queue closes first.
  bool Push(T v, const CancelToken& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ctx.Cancelled() || items_.size() < cap_; });
    if (closed_ || ctx.Cancelled()) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // The oldest item; nothing when `ctx` ends, `limit` passes, or the queue is
  // closed and empty.
  std::optional<T> Pop(const CancelToken& ctx,
                       std::chrono::nanoseconds limit = std::chrono::nanoseconds::max()) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lk(mu_);
    auto ready = [&] { return closed_ || ctx.Cancelled() || !items_.empty(); };
    if (limit == std::chrono::nanoseconds::max()) {
      cv_.wait(lk, ready);
    } else {
      cv_.wait_until(lk, std::chrono::steady_clock::now() + limit, ready);
    }
    if (items_.empty() || ctx.Cancelled()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  // Refuses new items and wakes every waiter; items already queued can still be taken.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  void Wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kivora
