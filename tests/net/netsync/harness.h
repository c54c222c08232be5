// Processes for the room session tests: each room member (and the relay
// server) is a netsync_agent process driven through its standard input; what
// it prints is collected as lines that the tests wait for.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/peer/endpoint.h"
#include "spawned.h"

namespace kivora::netsynctest {

using Clock = std::chrono::steady_clock;
using peertest::Split;

struct Line {
  std::string text;
  Clock::time_point at;  // when the test received it
};

class Proc {
 public:
  // `prefix` runs the agent through another program (e.g. "ip netns exec ns");
  // its standard error goes to `errFile` (kept out of the test's output).
  // `program`: the agent to run (the session agent unless named).
  explicit Proc(std::vector<std::string> args, std::vector<std::string> prefix = {},
                std::filesystem::path errFile = {}, std::string program = NETSYNC_AGENT)
      : errFile_(std::move(errFile)),
        proc_(Argv(std::move(args), std::move(prefix), std::move(program)),
              [this](std::string line) { Add(std::move(line)); }, [this] { Add("exit"); }, errFile_) {}

  ~Proc() {
    // A healthy agent ends on its own once its input closes.
    proc_.WaitEnd(std::chrono::seconds(15));
    bool clean = false;
    proc_.Exited(&clean);
    if (!clean && !killed_ && proc_.ok()) {
      // Sanitizer reports and hangs at exit end up here.
      std::lock_guard lk(Unclean().mu);
      Unclean().list.push_back(Dump());
    }
    proc_.Stop(std::chrono::milliseconds(0));
  }

  // Agents that did not end cleanly (with what they printed), since the last Take.
  static std::vector<std::string> TakeUnclean() {
    std::lock_guard lk(Unclean().mu);
    return std::exchange(Unclean().list, {});
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool ok() const { return proc_.ok(); }
  pid_t pid() const { return proc_.pid(); }

  void Send(const std::string& line) { proc_.Send(line); }
  void EndInput() { proc_.EndInput(); }
  // Ends the process at once, as a crash or a power cut would.
  void Kill() {
    killed_ = true;
    proc_.Kill();
  }
  bool Exited() { return proc_.Exited(); }

  // The `n`-th line (from 1) that starts with `prefix`, waiting up to `limit`.
  std::optional<Line> Wait(const std::string& prefix, std::chrono::milliseconds limit, size_t n = 1) {
    std::unique_lock lk(mu_);
    std::optional<Line> found;
    cv_.wait_for(lk, limit, [&] {
      size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.text.rfind(prefix, 0) == 0 && ++seen == n) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Words of the line (see Wait); empty when it did not come.
  std::vector<std::string> Words(const std::string& prefix, std::chrono::milliseconds limit, size_t n = 1) {
    auto l = Wait(prefix, limit, n);
    return l ? Split(l->text) : std::vector<std::string>{};
  }
  std::vector<Line> All(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  size_t Count(const std::string& prefix) { return All(prefix).size(); }
  // Lines that contain `part` anywhere.
  size_t CountContaining(const std::string& part) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(part) != std::string::npos;
    return n;
  }
  bool WaitContaining(const std::string& part, std::chrono::milliseconds limit, size_t n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t seen = 0;
      for (const auto& l : lines_) seen += l.text.find(part) != std::string::npos;
      return seen >= n;
    });
  }
  // Sends `cmd` and waits for the answer line that starts with `answer`
  // (counting only answers that come after this call).
  std::vector<std::string> Ask(const std::string& cmd, const std::string& answer,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    size_t before = Count(answer);
    Send(cmd);
    return Words(answer, limit, before + 1);
  }
  // What the agent printed, and the end of its standard error.
  std::string Dump() {
    std::string out;
    {
      std::lock_guard lk(mu_);
      for (const auto& l : lines_) out += l.text.substr(0, 300) + "\n";
    }
    if (!errFile_.empty()) {
      std::ifstream f(errFile_);
      std::vector<std::string> tail;
      for (std::string l; std::getline(f, l);) {
        if (l.rfind("(", 0) == 0) continue;  // the WebRTC stack's own chatter
        tail.push_back(l);
        if (tail.size() > 60) tail.erase(tail.begin());
      }
      out += "--- stderr ---\n";
      for (const auto& l : tail) out += l + "\n";
    }
    return out;
  }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> args, std::vector<std::string> prefix,
                                       std::string program) {
    std::vector<std::string> all = std::move(prefix);
    all.push_back(std::move(program));
    for (auto& a : args) all.push_back(std::move(a));
    return all;
  }
  void Add(std::string text) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back({std::move(text), Clock::now()});
    }
    cv_.notify_all();
  }

  struct UncleanList {
    std::mutex mu;
    std::vector<std::string> list;
  };
  static UncleanList& Unclean() {
    static UncleanList u;
    return u;
  }

  std::filesystem::path errFile_;
  bool killed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  testing::Spawned proc_;  // last: its reader thread writes the lines
};

// The p-th percentile (0..100) of `v`; 0 for none.
inline double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

// User plus system CPU seconds of a process so far.
inline double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  auto w = Split(all.substr(close + 2));
  // After the name: state is field 3, utime 14, stime 15.
  if (w.size() < 13) return 0;
  return static_cast<double>(std::stoll(w[11]) + std::stoll(w[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Memory the process has resident now, in MiB.
inline double ResidentMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);) {
    if (l.rfind("VmRSS:", 0) == 0) return std::stod(l.substr(6)) / 1024.0;  // in kB
  }
  return 0;
}

}  // namespace kivora::netsynctest
