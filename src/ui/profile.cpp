/*
 * Wraps gperftools CPU profiling for a fixed span. The constructor starts the profiler and
 * launches a timer task that stops it after the span. The destructor cancels and joins that task
 * before stopping. Both stopping paths go through stop, which checks running_ under the mutex, so
 * ProfilerStop runs at most once.
 */
#include "ui/profile.h"

#include <gperftools/profiler.h>

namespace kivora::ui {

CpuProfile::CpuProfile(const std::string& path, std::chrono::nanoseconds span, const Logger& log) : log_(log) {
  if (path.empty()) return;
  // ProfilerStart returns 0 on failure. The object then stays not running, and stop does nothing.
  if (ProfilerStart(path.c_str()) == 0) {
    log_.Warn("CPU profili başlatılamadı", {{"dosya", path}});
    return;
  }
  running_ = true;
  log_.Info("CPU profili", {{"dosya", path}});
  CancelToken tok = cancel_.Token();
  timer_.Go([this, tok, span] {
    // stop runs only when WaitFor returns false.
    if (!tok.WaitFor(span)) stop();
  });
}

CpuProfile::~CpuProfile() {
  // Cancel, then join the timer, so the task cannot call stop on a destroyed object. The final
  // stop covers the case where the span has not passed yet.
  cancel_.Cancel();
  timer_.Wait();
  stop();
}

bool CpuProfile::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void CpuProfile::stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  ProfilerStop();
  running_ = false;
}

}  // namespace kivora::ui
