// A program run by a test as a separate process: lines to its standard input,
// lines from its standard output collected as they come. Killed if still
// running when the object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "spawned.h"

namespace kivora::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args)
      : proc_(Argv(path, args), [this](std::string line) {
          {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(line));
          }
          cv_.notify_all();
        }) {}

  ~ChildProcess() { proc_.Stop(std::chrono::milliseconds(0)); }

  bool ok() const { return proc_.ok(); }
  void Send(const std::string& line) { proc_.Send(line); }
  // The first line from `from` on that matches, waiting at most `limit`; the
  // index just after it goes to `next`.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit, size_t from = 0, size_t* next = nullptr) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = lines_[i];
          if (next) *next = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static std::vector<std::string> Argv(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  Spawned proc_;  // last: its reader thread writes the members above
};

}  // namespace kivora::testing
