// KIVORA_CPUPROFILE: a CPU profile of the window's first 30 s, written in the
// gperftools format (read it with `google-pprof --text kivora FILE` or pprof).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/task.h"

namespace kivora::ui {

inline constexpr auto kProfileSpan = std::chrono::seconds(30);

// Starts profiling into `path` (created or truncated) and stops after `span`
// or when destroyed, whichever comes first. An empty path does nothing.
class CpuProfile {
 public:
  CpuProfile(const std::string& path, std::chrono::nanoseconds span, const Logger& log);
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;
  bool Running() const;

 private:
  void stop();
  Logger log_;
  CancelSource cancel_;
  TaskGroup timer_;
  mutable std::mutex mu_;
  bool running_ = false;
};

}  // namespace kivora::ui
