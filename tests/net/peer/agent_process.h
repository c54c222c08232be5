// The far-side process of the peer tests (peer_agent), with its events.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/task.h"
#include "net/peer/endpoint.h"

extern char** environ;

namespace kivora::peertest {

class AgentProcess {
 public:
  AgentProcess() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(PEER_AGENT), nullptr};
    if (posix_spawn(&pid_, PEER_AGENT, &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    int from = out[0];
    reader_.Go([this, from] {
      std::string buf;
      char tmp[65536];
      ssize_t n;
      while ((n = read(from, tmp, sizeof tmp)) > 0) {
        buf.append(tmp, n);
        size_t pos;
        while ((pos = buf.find('\n')) != std::string::npos) {
          log.Add(buf.substr(0, pos));
          buf.erase(0, pos + 1);
        }
      }
      close(from);
      log.Add("exit");
    });
  }

  ~AgentProcess() {
    EndInput();
    // A healthy agent ends on its own once its input closes.
    for (int i = 0; i < 200 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Exited() && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    reader_.Wait();
  }

  bool ok() const { return pid_ > 0; }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = write(to_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += n;
    }
  }
  void EndInput() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  // True once the process has ended (with a zero exit status in `clean`).
  bool Exited(bool* clean = nullptr) {
    if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (clean) *clean = reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    return reaped_;
  }

  EventLog log;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  TaskGroup reader_;
};

}  // namespace kivora::peertest
