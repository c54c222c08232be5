// Two Peers in one process on loopback: how long a connection takes to come
// up, how fast the "file" channel moves data under its flow control, and how
// long a control message takes to go and come back while the file channel is
// full. Run with the "bench" preset:
//   build/bench/bench/bench_peer --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"
#include "net/peer/peer.h"

namespace {

using namespace kivora;
using Clock = std::chrono::steady_clock;

// Builds one side of the pair with a fresh certificate, restricted to loopback; the offerer flag
// decides which side calls Offer. Returns nullptr when Peer::New fails.
std::unique_ptr<peer::Peer> MakePeer(bool offerer) {
  auto cert = peer::NewCertificate();
  peer::Options o;
  o.certificate = *cert;
  o.offerer = offerer;
  o.loopback_only = true;
  auto p = peer::Peer::New(std::move(o));
  if (!p) return nullptr;
  return std::move(*p);
}

// Counts opened "control" channels and wakes the waiter.
struct Opened {
  // Guards n and pairs with cv; Add runs on the peers' callback threads while Wait blocks the
  // benchmark thread.
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    {
      std::lock_guard lk(mu);
      ++n;
    }
    cv.notify_all();
  }
  // Returns false if fewer than want channels opened within 20 seconds, which Connect turns into a
  // failure.
  bool Wait(int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return n >= want; });
  }
};

// a is the offerer and b the answerer; both are built, certificates included, when a Pair is
// constructed, before Connect starts its clock.
struct Pair {
  std::unique_ptr<peer::Peer> a = MakePeer(true), b = MakePeer(false);
  Opened opened;
  // Offer to both control channels open; negative on failure.
  double Connect() {
    int expect = 0;
    for (auto* p : {a.get(), b.get()}) {
      // The open callbacks are installed before the offer exists, so neither control-channel open
      // can happen unobserved; expect ends at 2, one per peer.
      p->SetOnOpen([this](std::string_view label) {
        if (label == peer::kControl) opened.Add();
      });
      ++expect;
    }
    auto t0 = Clock::now();
    auto offer = a->Offer();
    if (!offer) return -1;
    auto answer = b->Answer(*offer);
    // Accept's result is treated as an error value, so any truthy return from it counts as
    // failure.
    if (!answer || a->Accept(*answer)) return -1;
    if (!opened.Wait(expect)) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_OfferToControlOpen(benchmark::State& state) {
  for (auto _ : state) {
    // A new Pair per iteration, so each timed connection starts from scratch; the time covers
    // offer, answer, accept and both control opens, not certificate creation.
    Pair p;
    double s = p.Connect();
    if (s < 0) {
      state.SkipWithError("connection failed");
      return;
    }
    state.SetIterationTime(s);
    p.a->Close();
    p.b->Close();
  }
}
BENCHMARK(BM_OfferToControlOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// range(0): bytes per frame; range(1): frames per SendFile call.
void BM_FileThroughput(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const size_t batch = static_cast<size_t>(state.range(1));
  // 256 MiB per iteration; each registered chunk times batch size divides it exactly, so sent ends
  // on kTotal.
  constexpr size_t kTotal = 256 << 20;
  Pair p;
  if (p.Connect() < 0) {
    state.SkipWithError("connection failed");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  p.b->SetOnFile([&](ByteView b) {
    {
      std::lock_guard lk(mu);
      got += b.size();
    }
    cv.notify_all();
  });
  p.a->SetOnOpen(nullptr);
  Bytes data(chunk, 0x5a);
  // batch copies of the same frame, used for the vector form of SendFile when batch is above 1.
  const std::vector<Bytes> frames(batch, data);
  // The file channel may open a little after control.
  for (int i = 0; i < 200 && !p.a->IsOpen(peer::kFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto _ : state) {
    {
      std::lock_guard lk(mu);
      got = 0;
    }
    auto t0 = Clock::now();
    // Per call, chunk × batch bytes go out: with 16 KiB and 16 frames that is 256 KiB, so 1024
    // calls per iteration.
    for (size_t sent = 0; sent < kTotal; sent += chunk * batch) {
      if (batch > 1 ? p.a->SendFile(frames) : p.a->SendFile(data)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    std::unique_lock lk(mu);
    // The clock stops only once the receiver has counted every byte, so time spent draining queues
    // is part of the throughput.
    if (!cv.wait_for(lk, std::chrono::seconds(120), [&] { return got >= kTotal; })) {
      state.SkipWithError("data did not arrive");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Lets the library report bytes per second from the manual iteration times.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  p.a->Close();
  p.b->Close();
}
BENCHMARK(BM_FileThroughput)
    ->Args({16 << 10, 1})
    ->Args({16 << 10, 16})
    ->Args({64 << 10, 1})
    ->Args({256 << 10, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Round trips of a small control message while "file" is kept full.
void BM_ControlRoundTripDuringBulk(benchmark::State& state) {
  // range(0) of 0 measures round trips on an idle connection, 1 with the file channel saturated.
  const bool bulk = state.range(0) != 0;
  Pair p;
  if (p.Connect() < 0) {
    state.SkipWithError("connection failed");
    return;
  }
  // b answers every control message with the same text, so each ping comes back to a's handler.
  p.b->SetOnCtl([&](ByteView b) { p.b->SendCtl(std::string(AsChars(b))); });  // echo
  std::mutex mu;
  std::condition_variable cv;
  int echoed = 0;
  p.a->SetOnCtl([&](ByteView) {
    {
      std::lock_guard lk(mu);
      ++echoed;
    }
    cv.notify_all();
  });
  // Waits up to 2 seconds (200 × 10 ms) for the file channel before starting the bulk sender.
  for (int i = 0; i < 200 && !p.a->IsOpen(peer::kFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CancelSource stop;
  TaskGroup tasks;
  std::atomic<uint64_t> bulk_bytes{0};
  if (bulk) {
    tasks.Go([&] {
      // Sends 64 KiB frames until the stop token is cancelled or SendFile reports an error,
      // counting only the bytes of successful sends.
      Bytes data(64 << 10, 0x33);
      while (!stop.Token().Cancelled() && !p.a->SendFile(data)) bulk_bytes += data.size();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the queue fill
  }
  std::vector<double> rtts;
  auto t_start = Clock::now();
  // Snapshot after the 500 ms fill, so bulk_MBps covers only the measured interval.
  uint64_t bytes_start = bulk_bytes;
  for (auto _ : state) {
    int want;
    {
      std::lock_guard lk(mu);
      // Read under the lock so an echo that arrives late from a previous ping is not mistaken for
      // this one.
      want = echoed + 1;
    }
    auto t0 = Clock::now();
    p.a->SendCtl("{\"t\":\"ping\"}");
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return echoed >= want; })) {
      state.SkipWithError("no echo");
      break;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    rtts.push_back(s * 1000);
    state.SetIterationTime(s);
    lk.unlock();
    // The 20 ms pause sits outside the manual time and lets bulk traffic queue up again between
    // pings.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t_start).count();
  // The sender is cancelled and both peers are closed before tasks.Wait joins the bulk thread.
  stop.Cancel();
  p.a->Close();
  p.b->Close();
  tasks.Wait();
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    // Sorted in milliseconds; with 100 samples p50 is index 50 and p95 index 95, the 96th
    // smallest.
    state.counters["p50_ms"] = rtts[rtts.size() / 2];
    state.counters["p95_ms"] = rtts[rtts.size() * 95 / 100];
    state.counters["max_ms"] = rtts.back();
  }
  // Without bulk, bulk_bytes stays 0 and the rate reports 0.
  state.counters["bulk_MBps"] = (bulk_bytes - bytes_start) / secs / 1e6;
}
BENCHMARK(BM_ControlRoundTripDuringBulk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
