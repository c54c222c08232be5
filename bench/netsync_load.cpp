// Load tool for room sessions on loopback: our relay server, a host and five
// learners, each in its own process (the session agent of the tests), talking
// through the relay. Measures
//   1. offer sent -> control channel open, over repeated joins of one learner
//      (the learner's own clock: from its offer leaving to Join returning);
//   2. "file" channel throughput, learner -> host, for two frame sizes;
//   3. control round trips (learner -> host -> learner) idle and while the
//      host streams a file to that learner;
//   4. the host's CPU with five learners: idle; with every member sending
//      awareness 30/s, a board stroke every 200 ms and a control round trip
//      every 66 ms; and with each learner also streaming a file to the host.
// Usage: netsync_load [--joins N] [--seconds S] [--file-mib M]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/invite/invite.h"
#include "net/netsync/harness.h"

using namespace kivora;
using netsynctest::Pct;
using netsynctest::Proc;
using namespace std::chrono_literals;

namespace {


double HostCpuPercent(Proc& host, std::chrono::seconds window) {
  double c0 = netsynctest::CpuSeconds(host.pid());
  auto t0 = netsynctest::Clock::now();
  std::this_thread::sleep_for(window);
  double secs = std::chrono::duration<double>(netsynctest::Clock::now() - t0).count();
  return (netsynctest::CpuSeconds(host.pid()) - c0) / secs * 100.0;
}

std::vector<double> Rtts(Proc& p, size_t from) {
  std::vector<double> out;
  auto lines = p.All("rtt ");
  for (size_t i = from; i < lines.size(); ++i) out.push_back(std::stod(netsynctest::Split(lines[i].text)[1]) / 1000.0);
  return out;
}

[[noreturn]] void Fail(const std::string& what, Proc& p) {
  std::fprintf(stderr, "netsync_load: %s\n%s", what.c_str(), p.Dump().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int joins = 30, seconds = 10, fileMiB = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--joins") joins = std::atoi(argv[i + 1]);
    if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (k == "--file-mib") fileMiB = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/netsync-load-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  auto err = [&](const std::string& name) { return dir / (name + ".err"); };

  Proc relay({"relay", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", (dir / "relay").string()}, {}, err("relay"));
  auto rw = relay.Words("relay ", 30s);
  if (rw.size() != 3) Fail("relay did not start", relay);
  const std::string url = "http://127.0.0.1:" + rw[1];
  auto start = [&](const std::string& name) {
    auto p = std::make_unique<Proc>(std::vector<std::string>{"session", "--id", (dir / (name + ".json")).string(),
                                                             "--name", name, "--relay", url},
                                    std::vector<std::string>{}, err(name));
    auto w = p->Words("me ", 30s);
    if (w.size() != 2) Fail("agent did not start", *p);
    return std::make_pair(std::move(p), w[1]);
  };
  auto [host, hostID] = start("host");
  if (host->Ask("host " + invite::NewRoomID(), "host", 30s).empty()) Fail("no room", *host);
  host->Ask("attach", "attached");
  auto invite = [&] { return host->Ask("invite 3600", "invite").at(1); };

  // 1. Joins of one learner, again and again (admitted again after the first).
  std::vector<std::unique_ptr<Proc>> ls;
  std::vector<std::string> ids;
  {
    auto [p, id] = start("l1");
    ls.push_back(std::move(p));
    ids.push_back(id);
  }
  const std::string code1 = invite();
  std::vector<double> offerToOpen, whole;
  for (int i = 0; i < joins; ++i) {
    auto w = ls[0]->Ask("join " + code1, "join", 60s);
    if (w.size() != 4 || w[0] != "joined") Fail("join failed", *ls[0]);
    whole.push_back(std::stod(w[2]));
    offerToOpen.push_back(std::stod(w[3]) / 1000.0);
    if (i + 1 < joins) ls[0]->Ask("close", "closed");
  }
  std::printf("join, offer sent -> control open (ms, %d joins through the relay): p50 %.1f  p95 %.1f  max %.1f\n",
              joins, Pct(offerToOpen, 50), Pct(offerToOpen, 95), Pct(offerToOpen, 100));
  std::printf("join, whole call incl. relay login and gathering (ms):        p50 %.1f  p95 %.1f  max %.1f\n",
              Pct(whole, 50), Pct(whole, 95), Pct(whole, 100));

  for (int i = 2; i <= 5; ++i) {
    auto [p, id] = start("l" + std::to_string(i));
    auto w = p->Ask("join " + invite(), "join", 60s);
    if (w.empty() || w[0] != "joined") Fail("join failed", *p);
    ls.push_back(std::move(p));
    ids.push_back(id);
  }
  for (auto& l : ls) l->Ask("attach", "attached");
  Proc& l1 = *ls[0];

  // 2. File throughput, learner -> host.
  const size_t bytes = static_cast<size_t>(fileMiB) << 20;
  size_t received = 0;  // the host counts every byte from that learner
  for (size_t frame : {16384, 65536}) {
    received += bytes;
    auto t0 = netsynctest::Clock::now();
    l1.Send("file " + hostID + " " + std::to_string(bytes) + " " + std::to_string(frame) + " " + std::to_string(frame));
    auto got = host->Wait("file " + ids[0] + " " + std::to_string(received) + " ", 300s);
    if (!got) Fail("file did not arrive", *host);
    double secs = std::chrono::duration<double>(got->at - t0).count();
    std::printf("file channel, %d MiB in %zu-byte frames: %.1f MB/s\n", fileMiB, frame, bytes / secs / 1e6);
  }

  // 3. Control round trips, idle and under a bulk transfer to the same learner.
  size_t r0 = l1.Count("rtt ");
  l1.Ask("pings " + hostID + " 100 20", "pingsdone", 60s);
  std::this_thread::sleep_for(300ms);
  auto idle = Rtts(l1, r0);
  size_t r1 = l1.Count("rtt ");
  host->Send("file " + ids[0] + " " + std::to_string(bytes) + " 16384 3");
  std::this_thread::sleep_for(200ms);
  l1.Ask("pings " + hostID + " 100 20", "pingsdone", 60s);
  std::this_thread::sleep_for(300ms);
  auto bulk = Rtts(l1, r1);
  host->Wait("filesent", 300s);
  std::printf("control round trip idle (ms, %zu):            p50 %.2f  p95 %.2f  max %.2f\n", idle.size(),
              Pct(idle, 50), Pct(idle, 95), Pct(idle, 100));
  std::printf("control round trip during a bulk file (ms, %zu): p50 %.2f  p95 %.2f  max %.2f\n", bulk.size(),
              Pct(bulk, 50), Pct(bulk, 95), Pct(bulk, 100));

  // 4. The host's CPU with five learners, idle, with the small messages of
  // every channel, and with every learner also streaming a file to the host.
  std::this_thread::sleep_for(2s);
  double idleCpu = HostCpuPercent(*host, std::chrono::seconds(seconds));
  std::printf("host CPU with 5 learners, idle: %.1f %% of one core\n", idleCpu);
  for (bool files : {false, true}) {
    size_t rb = l1.Count("rtt ");
    size_t done = host->Count("busydone");
    const std::string cmd = "busy " + std::to_string(seconds + 2) + (files ? "" : " nofile");
    host->Send(cmd);
    for (auto& l : ls) l->Send(cmd);
    std::this_thread::sleep_for(1s);
    double cpu = HostCpuPercent(*host, std::chrono::seconds(seconds));
    for (auto& l : ls) l->Wait("busydone", 120s, done + 1);
    host->Wait("busydone", 120s, done + 1);
    std::this_thread::sleep_for(500ms);
    auto rtt = Rtts(l1, rb);
    std::printf("host CPU with 5 learners, %s: %.1f %% of one core; control round trips meanwhile (ms, %zu): p50 %.2f  p95 %.2f\n",
                files ? "all channels busy incl. 5 file streams" : "control, awareness and board busy", cpu, rtt.size(),
                Pct(rtt, 50), Pct(rtt, 95));
  }

  ls.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
