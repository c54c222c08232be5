// A program run by a test as a separate process: lines go to its standard
// input, and each line of its standard output is handed to a callback on a
// reader thread. Whatever is still running when the object goes is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.h"

extern char** environ;

namespace kivora::testing {

class Spawned {
 public:
  // `argv[0]` is looked up on PATH. Standard error goes to `errFile` when one
  // is named (kept out of the test's output), else to the test's own.
  // `onEnd` runs once the output has closed, after the last line.
  Spawned(std::vector<std::string> argv, std::function<void(std::string)> onLine, std::function<void()> onEnd = {},
          const std::filesystem::path& errFile = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Close-on-exec, so that processes started later do not hold this one's input open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!errFile.empty())
      posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    reader_.Go([from = out[0], onLine = std::move(onLine), onEnd = std::move(onEnd)] {
      std::string buf;
      std::vector<char> tmp(65536);
      ssize_t n;
      while ((n = ::read(from, tmp.data(), tmp.size())) > 0) {
        buf.append(tmp.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t pos; (pos = buf.find('\n', start)) != std::string::npos; start = pos + 1) {
          onLine(buf.substr(start, pos - start));
        }
        buf.erase(0, start);
      }
      ::close(from);
      if (onEnd) onEnd();
    });
  }

  // Closes the input, gives the process `grace` to end on its own, then kills it.
  ~Spawned() { Stop(std::chrono::milliseconds(0)); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    for (size_t off = 0; to_ >= 0 && off < l.size();) {
      ssize_t n = ::write(to_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void EndInput() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // Ends the process at once, as a crash or a power cut would.
  void Kill() {
    if (!Exited() && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  // True once the process has ended; `clean` says whether it exited with status 0.
  bool Exited(bool* clean = nullptr) {
    if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (clean) *clean = reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    return reaped_;
  }
  // Closes the input and waits up to `grace` for the process to end; true when
  // it ended by itself.
  bool WaitEnd(std::chrono::milliseconds grace) {
    EndInput();
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!Exited() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Exited();
  }
  // WaitEnd, then kills what is left and waits for the last output line.
  void Stop(std::chrono::milliseconds grace) {
    WaitEnd(grace);
    Kill();
    reader_.Wait();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  TaskGroup reader_;
};

}  // namespace kivora::testing
