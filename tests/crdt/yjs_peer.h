// Drives the Yjs reference peer (tests/interop/yjs_peer.js) in a node child
// process: one JSON request per line on its stdin, one answer per line back.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kivora::testing {

class YjsPeer {
 public:
  YjsPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      const char* script = KIVORA_SOURCE_DIR "/tests/interop/yjs_peer.js";
      execlp("node", "node", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~YjsPeer() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  YjsPeer(const YjsPeer&) = delete;
  YjsPeer& operator=(const YjsPeer&) = delete;

  // Sends one request and returns the answer; a failed request throws.
  nlohmann::json Call(const nlohmann::json& req) {
    std::string line = req.dump() + "\n";
    if (fwrite(line.data(), 1, line.size(), to_) != line.size() || fflush(to_) != 0) {
      throw std::runtime_error("yjs peer: write failed");
    }
    std::string answer;
    char buf[65536];
    while (fgets(buf, sizeof buf, from_)) {
      answer += buf;
      if (!answer.empty() && answer.back() == '\n') break;
    }
    if (answer.empty()) throw std::runtime_error("yjs peer: no answer (is node installed and npm ci done?)");
    auto res = nlohmann::json::parse(answer);
    if (!res.value("ok", false)) throw std::runtime_error("yjs peer: " + res.value("error", std::string("?")));
    return res;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace kivora::testing
