// The run context of the process: cancelled on Ctrl+C (SIGINT) or SIGTERM.
// The handlers are removed again when the object goes, on every exit path.
#pragma once

#include <memory>

#include "base/task.h"

namespace kivora::cli {

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  CancelToken Token() const { return source_.Token(); }

 private:
  CancelSource source_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::cli
