// Our CRDT on the board's workloads; bench/compare_crdt.sh runs the same
// workloads on Yjs (bench/yjs_bench.js) and prints the ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "crdt/ydoc.h"
#include "crdt_workload.h"

namespace kivora::bench {
namespace {

using crdt::Any;
using crdt::y::Doc;
using crdt::y::TypeRef;

// Each entry goes in its own transaction, so a page of N objects is N separate changes to the root
// map "obj", keyed and valued by the shared workload helpers.
std::unique_ptr<Doc> Page(uint64_t client, int objects) {
  auto d = std::make_unique<Doc>(Doc::Options{client, true});
  auto* m = d->Root("obj", TypeRef::Map);
  for (int i = 0; i < objects; ++i) {
    d->Transact([&](crdt::y::Transaction& tr) { d->MapSet(tr, m, ObjectKey(i), Any(ObjectJson(i, 0))); });
  }
  return d;
}

// The base state and the single-key updates, made once.
struct KeyUpdates {
  Bytes base;
  std::vector<Bytes> updates;
  // base is encoded before OnUpdate is registered, so it holds the first 1000 objects and none of
  // the later updates.
  KeyUpdates() {
    auto d = Page(1, kBaseObjects);
    base = d->EncodeStateAsUpdate();
    auto* m = d->Root("obj", TypeRef::Map);
    // The handler keeps the encoded update of every later transaction, one per single-key rewrite.
    d->OnUpdate([this](const Bytes& u, crdt::y::Transaction&) { updates.push_back(u); });
    for (int j = 0; j < kKeyUpdates; ++j) {
      // Object i is rewritten with revision j + 1; e.g. j = 1 rewrites obj-919 with Rev 2.
      int i = UpdatedObject(j);
      d->Transact([&](crdt::y::Transaction& tr) { d->MapSet(tr, m, ObjectKey(i), Any(ObjectJson(i, j + 1))); });
    }
  }
};

// A function-local static is built on the first call and shared by every later run of the
// benchmark.
const KeyUpdates& Updates() {
  static const KeyUpdates u;
  return u;
}

const Bytes& PageState() {
  // The full 20000-object page is built and encoded only once, then reused by the load, encode and
  // diff benchmarks.
  static const Bytes state = Page(1, kObjects)->EncodeStateAsUpdate();
  return state;
}

void BM_ApplyKeyUpdates(benchmark::State& state) {
  const auto& w = Updates();
  size_t bytes = 0;
  // The total size of all updates is summed once, then reported as the mean bytes per update.
  for (const auto& u : w.updates) bytes += u.size();
  for (auto _ : state) {
    // Creating the doc and applying the base are untimed, so each iteration measures only the
    // 10000 single-key updates applied one by one.
    state.PauseTiming();
    Doc d(Doc::Options{2, true});
    d.Root("obj", TypeRef::Map);
    if (!d.ApplyUpdate(w.base).ok()) state.SkipWithError("base");
    state.ResumeTiming();
    for (const auto& u : w.updates) {
      if (!d.ApplyUpdate(u).ok()) state.SkipWithError("update");
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeyUpdates);
  state.counters["update_bytes"] = static_cast<double>(bytes) / kKeyUpdates;
}
BENCHMARK(BM_ApplyKeyUpdates)->Unit(benchmark::kMillisecond);

void BM_LoadPage(benchmark::State& state) {
  const Bytes& s = PageState();
  size_t heap = 0;
  {
    // What a loaded page keeps on the heap.
    size_t before = mallinfo2().uordblks;
    Doc d(Doc::Options{2, true});
    d.Root("obj", TypeRef::Map);
    if (!d.ApplyUpdate(s).ok()) state.SkipWithError("load");
    heap = mallinfo2().uordblks - before;
  }
  for (auto _ : state) {
    auto d = std::make_unique<Doc>(Doc::Options{2, true});
    d->Root("obj", TypeRef::Map);
    if (!d->ApplyUpdate(s).ok()) state.SkipWithError("load");
    // Destroying the doc happens with timing paused, so only construction and ApplyUpdate are
    // counted.
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  state.counters["state_bytes"] = static_cast<double>(s.size());
  state.counters["heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_LoadPage)->Unit(benchmark::kMillisecond);

void BM_EncodePage(benchmark::State& state) {
  Doc d(Doc::Options{2, true});
  d.Root("obj", TypeRef::Map);
  if (!d.ApplyUpdate(PageState()).ok()) state.SkipWithError("load");
  size_t n = 0;
  for (auto _ : state) {
    Bytes out = d.EncodeStateAsUpdate();
    // Only the last encoding's size is kept; every iteration encodes the same unchanged doc.
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["state_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_EncodePage)->Unit(benchmark::kMillisecond);

void BM_DiffPage(benchmark::State& state) {
  // A page, then updates by another client that the peer has not seen.
  Doc d(Doc::Options{2, true});
  auto* m = d.Root("obj", TypeRef::Map);
  if (!d.ApplyUpdate(PageState()).ok()) state.SkipWithError("load");
  // The peer's state vector is taken right after the load, so the diff below covers exactly the
  // kDiffUpdates changes made after it.
  crdt::y::StateVector peer = d.GetStateVector();
  for (int j = 0; j < kDiffUpdates; ++j) {
    // Keys step by 13 modulo kObjects; e.g. j = 2 rewrites obj-26 with Rev 3.
    int i = (j * 13) % kObjects;
    d.Transact([&](crdt::y::Transaction& tr) { d.MapSet(tr, m, ObjectKey(i), Any(ObjectJson(i, j + 1))); });
  }
  size_t n = 0;
  for (auto _ : state) {
    // Encoding against the peer's state vector yields only what the peer lacks, and its size is
    // reported as diff_bytes.
    Bytes out = d.EncodeStateAsUpdate(peer);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["diff_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_DiffPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivora::bench
