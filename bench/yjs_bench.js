// Yjs on the same workloads as bench/crdt_bench.cpp; prints one JSON object
// with milliseconds per run and sizes. Run with --expose-gc for the heap figure.
'use strict'
const path = require('path')
const Y = require(path.join(__dirname, '../tests/interop/node_modules/yjs'))

const kObjects = 20000
const kBaseObjects = 1000
const kKeyUpdates = 10000
const kDiffUpdates = 1000

const key = (i) => 'obj-' + i
function objectJson (i, rev) {
  const pts = []
  for (let k = 0; k < 45; k++) pts.push((i * 7 + k * 13 + rev) % 1000)
  return '{"p":"p0","l":"educator","o":{"ID":"' + key(i) + '","Kind":"stroke","Owner":"host","Color":"#1e88e5","Width":3,"Rev":' + rev + ',"Points":[' + pts.join(',') + ']}}'
}
const updatedObject = (j) => (j * 7919) % kBaseObjects

function page (client, objects) {
  const d = new Y.Doc()
  d.clientID = client
  const m = d.getMap('obj')
  for (let i = 0; i < objects; i++) d.transact(() => m.set(key(i), objectJson(i, 0)))
  return d
}

// Median wall and CPU milliseconds of `runs` calls of f(); setup() runs
// untimed before each.
function time (runs, setup, f) {
  const wall = []
  const cpu = []
  for (let r = 0; r < runs; r++) {
    const ctx = setup()
    const s = process.hrtime.bigint()
    const c = process.cpuUsage()
    f(ctx)
    const dc = process.cpuUsage(c)
    wall.push(Number(process.hrtime.bigint() - s) / 1e6)
    cpu.push((dc.user + dc.system) / 1e3)
  }
  wall.sort((a, b) => a - b)
  cpu.sort((a, b) => a - b)
  return { wall: wall[Math.floor(wall.length / 2)], cpu: cpu[Math.floor(cpu.length / 2)] }
}

const out = {}

{
  const d = page(1, kBaseObjects)
  const base = Y.encodeStateAsUpdate(d)
  const updates = []
  d.on('update', (u) => updates.push(u))
  const m = d.getMap('obj')
  for (let j = 0; j < kKeyUpdates; j++) {
    const i = updatedObject(j)
    d.transact(() => m.set(key(i), objectJson(i, j + 1)))
  }
  out.apply_key_updates_ms = time(7, () => {
    const t = new Y.Doc()
    t.clientID = 2
    t.getMap('obj')
    Y.applyUpdate(t, base)
    return t
  }, (t) => { for (const u of updates) Y.applyUpdate(t, u) })
  out.update_bytes = updates.reduce((a, u) => a + u.length, 0) / kKeyUpdates
}

const state = Y.encodeStateAsUpdate(page(1, kObjects))
out.state_bytes = state.length
out.load_page_ms = time(7, () => null, () => {
  const t = new Y.Doc()
  t.clientID = 2
  t.getMap('obj')
  Y.applyUpdate(t, state)
})

if (global.gc) {
  global.gc()
  const before = process.memoryUsage()
  const t = new Y.Doc()
  t.getMap('obj')
  Y.applyUpdate(t, state)
  global.gc()
  const after = process.memoryUsage()
  out.heap_bytes = (after.heapUsed - before.heapUsed) + (after.external - before.external) + (after.arrayBuffers - before.arrayBuffers)
  out.keep = t.getMap('obj').size
}

{
  const t = new Y.Doc()
  t.clientID = 2
  const m = t.getMap('obj')
  Y.applyUpdate(t, state)
  out.encode_page_ms = time(15, () => null, () => Y.encodeStateAsUpdate(t))
  const peer = Y.encodeStateVector(t)
  for (let j = 0; j < kDiffUpdates; j++) {
    const i = (j * 13) % kObjects
    t.transact(() => m.set(key(i), objectJson(i, j + 1)))
  }
  out.diff_page_ms = time(15, () => null, () => Y.encodeStateAsUpdate(t, peer))
  out.diff_bytes = Y.encodeStateAsUpdate(t, peer).length
}

process.stdout.write(JSON.stringify(out) + '\n')
