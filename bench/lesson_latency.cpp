// Board latency in a lesson on loopback: our relay server, a host and five
// learners, each a whole Core in its own process (the lesson test agent).
// The host's interface publishes strokes; the tool measures the time from the
// host's publication of an operation to the same operation on each learner's
// bus (both stamped with the machine's monotonic clock by the agents).
// Usage: lesson_latency [--strokes N] [--gap-ms G] [--learners L]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/invite/invite.h"
#include "net/netsync/harness.h"

using namespace kivora;
using netsynctest::Proc;
using namespace std::chrono_literals;

namespace {

// Sorts a copy and takes index floor(p/100 * n), capped at n - 1; for 300 values p95 is index 285
// and p100 is index 299, the maximum, and an empty vector gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int strokes = 300, gapMs = 50, learners = 5;
  // Arguments are read as key/value pairs; a last key without a value and unknown keys are
  // ignored, and atoi gives 0 for a non-number.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--strokes") strokes = v;
    if (k == "--gap-ms") gapMs = v;
    if (k == "--learners") learners = v;
  }
  // The process ID in the folder name keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("kivora-latency-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Port 0 lets the system choose; the relay's ready line must split into three words, and its
  // second word is the port the agents are given.
  Proc relay({"relay", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", (dir / "relay").string()}, {}, dir / "relay.err");
  auto rw = relay.Words("relay ", 30s);
  if (rw.size() != 3) {
    std::fprintf(stderr, "relay did not start\n%s", relay.Dump().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + rw[1];
  // Every agent gets its own data folder and stderr file under dir, named after it.
  auto start = [&](const std::string& name) {
    auto p = std::make_unique<Proc>(
        std::vector<std::string>{"--dir", (dir / name).string(), "--name", name, "--relay", url},
        std::vector<std::string>{}, dir / (name + ".err"), LESSON_AGENT);
    return p;
  };
  auto host = start("host");
  auto hw = host->Words("ready ", 30s);
  if (hw.size() != 2) return 1;
  // The second word of the host's ready line is its ID, later used to pick the host's ops out of
  // the learners' output.
  const std::string hostID = hw[1];
  host->Send("cmd ui.lesson.start " + invite::NewRoomID() + " free");
  if (!host->Wait("net waiting", 30s)) {
    std::fprintf(stderr, "hosting failed\n%s", host->Dump().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Proc>> ls;
  // Learners join one at a time, each with a fresh invite whose second word is the code passed to
  // ui.join; a join is complete when the learner prints enter.
  for (int i = 0; i < learners; ++i) {
    ls.push_back(start("learner" + std::to_string(i)));
    ls.back()->Wait("ready ", 30s);
    auto inv = host->Ask("cmd ui.invite", "invite ");
    if (inv.size() != 4) return 1;
    ls.back()->Send("cmd ui.join " + inv[1]);
    if (!ls.back()->Wait("enter ", 60s)) {
      std::fprintf(stderr, "join failed\n%s", ls.back()->Dump().c_str());
      return 1;
    }
  }
  // The learners get a second after the last join before the first stroke.
  std::this_thread::sleep_for(1s);

  for (int i = 0; i < strokes; ++i) {
    // Strokes are named s0, s1 and so on, one per gap, so each name identifies one operation on
    // both sides.
    host->Send("add p0 s" + std::to_string(i) + " educator");
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  std::map<std::string, long long> sent;
  // Waits up to 100 times 100 ms, 10 s, for every sent line, then maps each stroke name to the
  // host's stamp from lines of the form "sent <name> <stamp>".
  for (int i = 0; i < 100 && static_cast<int>(host->Count("sent ")) < strokes; ++i) std::this_thread::sleep_for(100ms);
  for (const auto& l : host->All("sent ")) {
    auto w = netsynctest::Split(l.text);
    if (w.size() == 3) sent[w[1]] = std::atoll(w[2].c_str());
  }
  std::vector<double> ms;
  int missing = 0;
  for (auto& l : ls) {
    // Matching learner lines have eight words: w[4] is the stroke name and w[7] the learner's
    // stamp, and stamp differences are divided by 1e6 to give milliseconds.
    const std::string prefix = "op add " + hostID + " p0 ";
    for (int i = 0; i < 100 && static_cast<int>(l->Count(prefix)) < strokes; ++i) std::this_thread::sleep_for(100ms);
    int got = 0;
    for (const auto& line : l->All(prefix)) {
      auto w = netsynctest::Split(line.text);
      // Lines with another shape or a stroke the host never reported are skipped, so they count as
      // missing.
      if (w.size() != 8 || !sent.count(w[4])) continue;
      ms.push_back(static_cast<double>(std::atoll(w[7].c_str()) - sent[w[4]]) / 1e6);
      ++got;
    }
    missing += strokes - got;
  }
  std::printf("host op -> learner bus, %d learners, %d strokes every %d ms: n=%zu missing=%d p50=%.2f ms p95=%.2f ms "
              "p99=%.2f ms max=%.2f ms\n",
              learners, strokes, gapMs, ms.size(), missing, Pct(ms, 50), Pct(ms, 95), Pct(ms, 99), Pct(ms, 100));
  // Learners are destroyed before the host, and the folder is removed with an error_code so a
  // failure does not throw.
  ls.clear();
  host.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
