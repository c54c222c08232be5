// The receiving side of a file transfer without the network: frames parsed,
// hashed and written to a real folder on disk, the digest checked, the file
// synced and named. The data channel moves 60 to 75 MB/s on loopback, so the
// library must be well above that not to be the bottleneck. Also the sender's
// cutting and the PNG conversions of a board picture, for scale.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "filexfer/filexfer.h"
#include "mediashare/mediashare.h"

namespace {

using namespace kivora;
namespace fs = std::filesystem;

Bytes RandomData(size_t n) {
  std::mt19937_64 rng(42);
  Bytes b(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return b;
}

// On the disk the tests' temporary files use (not a memory file system here).
fs::path BenchDir() {
  fs::path dir = fs::temp_directory_path() / ("kivora-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_ReceiveFile(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024 * 1024;
  const Bytes data = RandomData(size);
  auto offer = filexfer::NewOffer("bench", "ders.pdf", data);
  auto frames = filexfer::Frames(offer->ID, data);
  const fs::path dir = BenchDir();
  for (auto _ : state) {
    auto rx = filexfer::NewReceiver(*offer, dir);
    if (!rx.ok()) {
      state.SkipWithError(rx.error().Text().c_str());
      break;
    }
    fs::path saved;
    for (const Bytes& f : *frames) {
      auto p = filexfer::ParseFrame(f);
      auto w = rx->Write(p->Offset, p->Chunk);
      if (!w.ok()) {
        state.SkipWithError(w.error().Text().c_str());
        break;
      }
      if (w->Finished) saved = w->Path;
    }
    state.PauseTiming();
    fs::remove(saved);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ReceiveFile)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutFrames(benchmark::State& state) {
  const Bytes data = RandomData(50 * 1024 * 1024);
  for (auto _ : state) {
    auto offer = filexfer::NewOffer("bench", "ders.pdf", data);
    auto frames = filexfer::Frames(offer->ID, data);
    benchmark::DoNotOptimize(frames->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CutFrames)->Unit(benchmark::kMillisecond);

// A 1920 x 1080 picture with flat areas and gradients, like a slide or a photo of one.
Bytes Picture(int w, int h) {
  Bytes rgba(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      bool text = (y / 40) % 3 == 1 && (x / 9) % 4 != 0;
      p[0] = text ? 20 : static_cast<uint8_t>(x * 255 / w);
      p[1] = text ? 20 : static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>(text ? 20 : 200 + (rng() & 7));
      p[3] = 255;
    }
  }
  return rgba;
}

void BM_EncodePNG(benchmark::State& state) {
  const Bytes rgba = Picture(1920, 1080);
  size_t out = 0;
  for (auto _ : state) {
    auto png = mediashare::EncodePNG(rgba, 1920, 1080);
    out = png->size();
  }
  state.counters["png_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rgba.size()));
}
BENCHMARK(BM_EncodePNG)->Unit(benchmark::kMillisecond);

void BM_DecodePNG(benchmark::State& state) {
  const Bytes png = *mediashare::EncodePNG(Picture(1920, 1080), 1920, 1080);
  for (auto _ : state) {
    auto img = mediashare::DecodePNG(png);
    benchmark::DoNotOptimize(img->RGBA.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond);

}  // namespace
