// Cancellation and background tasks. Every network or timer task runs under a
// CancelToken from its owner and ends when the owner cancels; tasks are started
// only through a TaskGroup so that their owner can wait for all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kivora {

class CancelSource;
namespace detail {
struct CancelState;
}

// A read-only view of a cancellation; cheap to copy. A default token is never
// cancelled.
class CancelToken {
 public:
  CancelToken();
  bool Cancelled() const;
  // Blocks until cancelled or `d` has passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  // Runs `fn` once when the token is cancelled (at once if it already is). The
  // returned handle removes the callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class CancelToken;
    std::weak_ptr<detail::CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  // A source that is also cancelled when `parent` is.
  explicit CancelSource(const CancelToken& parent);
  CancelToken Token() const { return CancelToken(state_); }
  void Cancel() const;

 private:
  static void CancelState(const std::shared_ptr<detail::CancelState>& s);
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<CancelToken::Registration> parent_reg_;
};

// Starts tasks on their own threads and waits for them. Wait() (also run by the
// destructor) returns once every started task has returned.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn);
  void Wait();
  // Waits at most `d`; true when no task is left.
  bool WaitFor(std::chrono::nanoseconds d);
  int Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A cancellation that also fires once `limit` has passed; the timer ends with
// the object.
class Deadline {
 public:
  Deadline(const CancelToken& parent, std::chrono::nanoseconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  CancelToken Token() const { return src_.Token(); }

 private:
  CancelSource src_;
  CancelSource done_;
  TaskGroup timer_;
};

// Calls `fn` every `period` until `token` is cancelled; the first call comes
// after one period.
void RunEvery(const CancelToken& token, std::chrono::nanoseconds period, const std::function<void()>& fn);

}  // namespace kivora
