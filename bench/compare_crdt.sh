#!/usr/bin/env bash
# Runs the CRDT workloads on our library (Release build) and on Yjs under
# node, and prints time, size and memory ratios (Yjs / ours: above 1 means we
# are faster or smaller). Usage: bench/compare_crdt.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/crdt-bench}
scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVORA_TESTS=OFF -DKIVORA_BENCH=ON >/dev/null
cmake --build "$build" --target bench_crdt -- -j2 >/dev/null
ours=$("$build/bench/bench_crdt" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null)
yjs=$(node --expose-gc bench/yjs_bench.js)
node - "$ours" "$yjs" <<'JS'
const ours = JSON.parse(process.argv[2])
const yjs = JSON.parse(process.argv[3])
const med = (name) => ours.benchmarks.find(b => b.name === name + '_median')
const row = (label, name, ym) => {
  const b = med(name)
  const scale = { ns: 1e-6, us: 1e-3, ms: 1 }[b.time_unit]
  const wall = b.real_time * scale
  const cpu = b.cpu_time * scale
  console.log(`${label.padEnd(22)} ours ${wall.toFixed(2).padStart(8)} ms (cpu ${cpu.toFixed(2).padStart(7)})` +
    `   yjs ${ym.wall.toFixed(2).padStart(8)} ms (cpu ${ym.cpu.toFixed(2).padStart(7)})` +
    `   ratio wall ${(ym.wall / wall).toFixed(1).padStart(5)}x  cpu ${(ym.cpu / cpu).toFixed(1).padStart(5)}x`)
}
console.log('time (median):')
row('10k single-key updates', 'BM_ApplyKeyUpdates', yjs.apply_key_updates_ms)
row('load 20k-object page', 'BM_LoadPage', yjs.load_page_ms)
row('encode page state', 'BM_EncodePage', yjs.encode_page_ms)
row('diff 1k updates', 'BM_DiffPage', yjs.diff_page_ms)
const size = (label, ourv, yv) => console.log(`${label.padEnd(22)} ours ${Math.round(ourv)}   yjs ${Math.round(yv)}   ratio ${(yv / ourv).toFixed(2)}x`)
console.log('sizes (bytes) and memory:')
size('update (mean)', med('BM_ApplyKeyUpdates').update_bytes, yjs.update_bytes)
size('page state', med('BM_EncodePage').state_bytes, yjs.state_bytes)
size('diff', med('BM_DiffPage').diff_bytes, yjs.diff_bytes)
size('loaded page heap', med('BM_LoadPage').heap_bytes, yjs.heap_bytes)
JS
