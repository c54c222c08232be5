// The hot helpers every message passes through: the bus and the JSON writer.
#include <benchmark/benchmark.h>

#include "base/json_writer.h"
#include "bus/bus.h"

namespace kivora {
namespace {

// Registers range(0) handlers on the same topic before timing, so each timed Publish fans out to
// one or three of them; each handler casts the std::any back to int, so publishing 1 adds 1 per
// subscriber to sum.
void BM_BusPublish(benchmark::State& state) {
  Bus bus;
  int64_t sum = 0;
  for (int i = 0; i < state.range(0); ++i) {
    bus.Subscribe("board", [&sum](const std::any& v) { sum += std::any_cast<int>(v); });
  }
  for (auto _ : state) bus.Publish("board", 1);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BusPublish)->Arg(1)->Arg(3);

void BM_JsonObject(benchmark::State& state) {
  Bytes key(32, 7);
  for (auto _ : state) {
    JsonWriter w;
    w.BeginObject().Key("id").String("abcdefghijklmnopqrstuvwxyz").Key("x").Float64(123.25).Key("k").Base64(key);
    // The second half continues the same writer, so str() holds a single object of four keys; the
    // text has non-ASCII letters and the characters < and &.
    w.Key("text").String("Öğrenciler <tahta> & kalem").EndObject();
    benchmark::DoNotOptimize(w.str());
  }
}
BENCHMARK(BM_JsonObject);

}  // namespace
}  // namespace kivora
