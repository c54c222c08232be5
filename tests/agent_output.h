// Standard output of the agent processes that tests drive: whole lines, one
// writer at a time, flushed at once so that the test sees each line as it comes.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace kivora::testing {

inline void EmitLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kivora::testing
