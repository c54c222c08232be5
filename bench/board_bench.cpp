// The whiteboard's hot paths: the model's Apply, the engine's local and remote
// paths, replaying a room's log, and appending frames to the store.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "board/board.h"
#include "boardsync/engine.h"
#include "store/store.h"

namespace kivora {
namespace {

// Every stroke carries 24 points of three floats, 72 floats in Points, placed at (i, i) with the
// ID "o" followed by i.
board::Object Stroke(int i, const std::string& owner) {
  board::Object o;
  o.ID = "o" + std::to_string(i);
  o.Kind = "stroke";
  o.Owner = owner;
  o.Transform = {double(i), double(i), 1, 1, 0};
  for (int k = 0; k < 24; ++k) o.Points.insert(o.Points.end(), {float(k), float(k * 2), 0.5f});
  return o;
}

// The stroke's owner is the op's sender; the default empty layer leaves LayerKind empty.
board::Op Add(int i, const std::string& from, const std::string& layer = "") {
  board::Op op;
  op.Kind = "add";
  op.From = from;
  op.PageID = "p0";
  op.LayerKind = layer;
  op.Obj = Stroke(i, from);
  return op;
}

// The ops are built once outside the timed loop; each iteration starts a fresh board, so the 20000
// adds never meet objects from an earlier iteration, and they come from "OTHER" while the board
// applies them as "ME".
void BM_Apply20000Adds(benchmark::State& state) {
  std::vector<board::Op> ops;
  for (int i = 0; i < 20000; ++i) ops.push_back(Add(i, "OTHER"));
  for (auto _ : state) {
    board::Board b = board::NewBoard("r", "t");
    for (const auto& op : ops) b.Apply(op, "ME");
    benchmark::DoNotOptimize(b.Pages[0].ObjectCount());
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_Apply20000Adds)->Unit(benchmark::kMillisecond);

// One learner stroke through the learner's engine and the host's, relayed on.
void BM_LocalThroughHost(benchmark::State& state) {
  boardsync::Config hc;
  hc.Me = hc.Host = "H";
  size_t relayed = 0;
  hc.Send = [&](const Bytes&, const std::string&) { ++relayed; };
  boardsync::Engine host(hc);
  boardsync::Config lc;
  lc.Me = "L";
  lc.Host = "H";
  lc.Send = [&](const Bytes& f, const std::string&) { (void)host.Remote("L", f); };
  boardsync::Engine learner(lc);
  int i = 0;
  for (auto _ : state) (void)learner.Local(Add(i++, "L", "learner"));
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(relayed);
}
BENCHMARK(BM_LocalThroughHost);

// Returns every frame the host engine persists while making n local adds; IDs wrap at 20000, so
// with n = 100000 each of o0 to o19999 is added five times.
std::vector<Bytes> RoomLog(int n) {
  std::vector<Bytes> frames;
  boardsync::Config c;
  c.Me = c.Host = "H";
  c.Persist = [&](const std::string&, const Bytes& f) { frames.push_back(f); };
  boardsync::Engine e(c);
  for (int i = 0; i < n; ++i) (void)e.Local(Add(i % 20000, "H"));
  return frames;
}

// The log is built once before timing; each iteration loads it into a new engine and counts the
// ops it emits, and Iterations(3) fixes the run count because one load is long.
void BM_Load100000Frames(benchmark::State& state) {
  auto frames = RoomLog(100000);
  for (auto _ : state) {
    boardsync::Config c;
    c.Me = c.Host = "H";
    size_t ops = 0;
    c.Emit = [&](const board::Op&) { ++ops; };
    boardsync::Engine e(c);
    (void)e.Load(frames);
    benchmark::DoNotOptimize(ops);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Load100000Frames)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreAppend(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "kivora-bench-store.db";
  // The file is removed before opening so each run appends to an empty store.
  std::filesystem::remove(path);
  auto s = *store::Store::Open(path.string());
  Bytes frame(400, 7);
  int64_t n = 0;
  // Each iteration appends the same 400-byte frame under the next sequence number, and n is
  // reported as items.
  for (auto _ : state) s->AppendBoardUpdate("room", "author", n++, frame);
  (void)s->Close();
  state.SetItemsProcessed(n);
  std::filesystem::remove(path);
}
BENCHMARK(BM_StoreAppend);

}  // namespace
}  // namespace kivora
