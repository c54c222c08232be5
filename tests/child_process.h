// A program run by a test as a separate process: lines to its standard input,
// lines from its standard output collected as they come. Killed if still
// running when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"

extern char** environ;

namespace kivora::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    int from = out[0];
    reader_.Go([this, from] {
      std::string buf;
      char tmp[4096];
      ssize_t n;
      while ((n = ::read(from, tmp, sizeof tmp)) > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        size_t pos;
        while ((pos = buf.find('\n')) != std::string::npos) {
          {
            std::lock_guard lock(mu_);
            lines_.push_back(buf.substr(0, pos));
          }
          cv_.notify_all();
          buf.erase(0, pos + 1);
        }
      }
      ::close(from);
    });
  }

  ~ChildProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    reader_.Wait();
  }

  bool ok() const { return pid_ > 0; }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    for (size_t off = 0; off < l.size();) {
      ssize_t n = ::write(to_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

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
  pid_t pid_ = -1;
  int to_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  TaskGroup reader_;
};

}  // namespace kivora::testing
