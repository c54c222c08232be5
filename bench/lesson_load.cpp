// A lesson on loopback under load: our relay server, a host and five learners,
// each a whole Core in its own process (the lesson test agent). Measures
//   1. board latency: the host's interface publishes strokes; the time from the
//      host's publication of an operation to the same operation on each
//      learner's bus (both stamped with the machine's monotonic clock);
//   2. a file from the host to one learner, from the user's send to "saved"
//      (digest and disk write included), with both sides' CPU.
// Usage: lesson_load [--strokes N] [--gap-ms G] [--learners L] [--file-mib M]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "net/invite/invite.h"
#include "net/netsync/harness.h"

using namespace kivora;
using netsynctest::Pct;
using netsynctest::Proc;
using namespace std::chrono_literals;

namespace {


}  // namespace

int main(int argc, char** argv) {
  // A file size of 0 skips the file transfer phase; the other defaults match the stroke phase.
  int strokes = 300, gapMs = 50, learners = 5, fileMiB = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--strokes") strokes = v;
    if (k == "--gap-ms") gapMs = v;
    if (k == "--learners") learners = v;
    if (k == "--file-mib") fileMiB = v;
  }
  // The folder is named after the process ID, so runs at the same time do not share agent folders.
  auto dir = std::filesystem::temp_directory_path() / ("kivora-latency-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // The relay picks its own ports; its ready line must have three words, the second being the port
  // built into the agents' URL.
  Proc relay({"relay", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", (dir / "relay").string()}, {}, dir / "relay.err");
  auto rw = relay.Words("relay ", 30s);
  if (rw.size() != 3) {
    std::fprintf(stderr, "relay did not start\n%s", relay.Dump().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + rw[1];
  auto start = [&](const std::string& name) {
    auto p = std::make_unique<Proc>(
        std::vector<std::string>{"--dir", (dir / name).string(), "--name", name, "--relay", url},
        std::vector<std::string>{}, dir / (name + ".err"), LESSON_AGENT);
    return p;
  };
  auto host = start("host");
  // The host's ready line carries its ID as the second word.
  auto hw = host->Words("ready ", 30s);
  if (hw.size() != 2) return 1;
  const std::string hostID = hw[1];
  host->Send("cmd ui.lesson.start " + invite::NewRoomID() + " free");
  if (!host->Wait("net waiting", 30s)) {
    std::fprintf(stderr, "hosting failed\n%s", host->Dump().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Proc>> ls;
  // Each learner joins with its own fresh invite and must print enter within 60 s, or the tool
  // exits with its output.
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
  std::this_thread::sleep_for(1s);

  // Stroke names s0, s1 and so on link the host's sent line to each learner's op line.
  for (int i = 0; i < strokes; ++i) {
    host->Send("add p0 s" + std::to_string(i) + " educator");
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  std::map<std::string, long long> sent;
  // Waits at most 10 s for all sent lines, then keeps the stamp of each stroke name.
  for (int i = 0; i < 100 && static_cast<int>(host->Count("sent ")) < strokes; ++i) std::this_thread::sleep_for(100ms);
  for (const auto& l : host->All("sent ")) {
    auto w = netsynctest::Split(l.text);
    if (w.size() == 3) sent[w[1]] = std::atoll(w[2].c_str());
  }
  std::vector<double> ms;
  int missing = 0;
  for (auto& l : ls) {
    const std::string prefix = "op add " + hostID + " p0 ";
    // Each learner gets up to 10 s more to show every stroke before its lines are read.
    for (int i = 0; i < 100 && static_cast<int>(l->Count(prefix)) < strokes; ++i) std::this_thread::sleep_for(100ms);
    int got = 0;
    for (const auto& line : l->All(prefix)) {
      auto w = netsynctest::Split(line.text);
      // Lines not of eight words or naming a stroke without a sent stamp are skipped and count as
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

  // The file phase runs only with a positive size and at least one learner, and it sends to the
  // first learner.
  if (fileMiB > 0 && !ls.empty()) {
    const auto file = dir / "notes.bin";
    {
      // The inner scope closes the stream, so the whole file is on disk before the host is asked
      // to send it.
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int i = 0; i < fileMiB; ++i) {
        // Byte j of block i is (j * 31 + i) & 0xff; e.g. byte 1 of block 0 is 31, so each mebibyte
        // differs from the others.
        for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 31 + i) & 0xff);
        out << block;
      }
    }
    Proc& l = *ls[0];
    // Rereads the learner's ready line for its ID; if the line does not split into two words, the
    // ID is left empty.
    auto lw = l.Words("ready ", 1s);
    const std::string learnerID = lw.size() == 2 ? lw[1] : "";
    host->Send("send " + file.string() + " " + learnerID);
    // The offer line must have at least six words; its second word is the transfer's ID, used both
    // to accept and to match the saved line.
    auto offer = l.Words("offer ", 30s);
    if (offer.size() < 6) {
      std::fprintf(stderr, "no offer\n");
      return 1;
    }
    // CPU times are taken before accepting and subtracted after saved, so they cover only the
    // transfer.
    double h0 = netsynctest::CpuSeconds(host->pid()), l0 = netsynctest::CpuSeconds(l.pid());
    // The sender's resident memory, sampled while the file streams.
    const double rss0 = netsynctest::ResidentMiB(host->pid());
    std::atomic<double> rssMax{rss0};
    CancelSource stopSampling;
    TaskGroup sampler;
    // The sampler reads the host's resident memory at once and then every 10 ms until the token is
    // cancelled, keeping the largest value.
    sampler.Go([&, pid = host->pid(), tok = stopSampling.Token()] {
      do {
        double now = netsynctest::ResidentMiB(pid);
        if (now > rssMax) rssMax = now;
      } while (!tok.WaitFor(10ms));
    });
    // The clock starts just before the accept, so the time the offer took to arrive is not
    // counted.
    auto t0 = netsynctest::Clock::now();
    l.Send("cmd ui.file.accept " + offer[1]);
    // The saved line names the transfer, the host and a 0, and the transfer may take up to 600 s.
    auto saved = l.Wait("file " + offer[1] + " " + hostID + " 0 saved", 600s);
    auto t1 = netsynctest::Clock::now();
    double hc = netsynctest::CpuSeconds(host->pid()) - h0, lc = netsynctest::CpuSeconds(l.pid()) - l0;
    if (!saved) {
      std::fprintf(stderr, "not saved\n%s", l.Dump().c_str());
      return 1;
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    // Throughput is in decimal megabytes: fileMiB * 1048576 / 1e6 / seconds, e.g. 50 MiB in 2 s is
    // 26.2 MB/s.
    std::printf("file %d MiB host -> learner, accept to saved: %.2f s, %.1f MB/s; CPU sender %.2f s, receiver %.2f s\n",
                fileMiB, secs, fileMiB * 1048576.0 / 1e6 / secs, hc, lc);
    // Sampling stops only after the timings are printed, and Wait joins the sampler before rssMax
    // is read.
    stopSampling.Cancel();
    sampler.Wait();
    std::printf("sender's resident memory: %.0f MiB before accepting, at most %.0f MiB while sending\n", rss0,
                rssMax.load());
  }
  // Learners go before the host, and the folder is removed with an error_code so a failure does
  // not throw.
  ls.clear();
  host.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
