// A Yjs peer driven over stdin/stdout by the CRDT interop tests: one JSON
// request per line, one JSON answer per line. Updates travel as base64.
'use strict'
const Y = require('yjs')
const readline = require('readline')

const docs = new Map()
const b64 = (u8) => Buffer.from(u8).toString('base64')
const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'))

// Deterministic pseudo-random numbers (mulberry32).
function rng (seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

// Values as plain JSON for comparison: binary becomes {"$bin": base64}.
function plain (v) {
  if (v instanceof Uint8Array) return { $bin: b64(v) }
  if (Array.isArray(v)) return v.map(plain)
  if (v !== null && typeof v === 'object') {
    const o = {}
    for (const k of Object.keys(v)) if (v[k] !== undefined) o[k] = plain(v[k])
    return o
  }
  return v
}

function contents (doc) {
  const out = {}
  for (const [name, kind] of doc.roots) {
    if (kind === 'map') out[name] = plain(doc.y.getMap(name).toJSON())
    else if (kind === 'array') out[name] = plain(doc.y.getArray(name).toJSON())
    else out[name] = doc.y.getText(name).toString()
  }
  return out
}

const alphabet = ['a', 'b', 'c', 'ç', 'ğ', 'ş', ' ', 'é', '😀', '中', 'Z']
function randomText (r) {
  let s = ''
  const n = 1 + Math.floor(r() * 6)
  for (let i = 0; i < n; i++) s += alphabet[Math.floor(r() * alphabet.length)]
  return s
}
function randomValue (r, depth = 0) {
  switch (Math.floor(r() * (depth > 1 ? 7 : 9))) {
    case 0: return null
    case 1: return r() < 0.5
    case 2: return Math.floor(r() * 2000) - 1000
    case 3: return (r() - 0.5) * 1e6
    case 4: return randomText(r)
    case 5: return '{"id":"' + randomText(r) + '","x":' + Math.floor(r() * 100) + '}'
    case 6: return new Uint8Array([1, 2, Math.floor(r() * 255)])
    case 7: return [randomValue(r, depth + 1), randomValue(r, depth + 1)]
    default: return { k: randomValue(r, depth + 1), n: Math.floor(r() * 10) }
  }
}

// One random edit of the kinds the tests cover.
function randomEdit (doc, r) {
  const m = doc.y.getMap('m')
  const a = doc.y.getArray('a')
  const t = doc.y.getText('t')
  const kind = Math.floor(r() * 6)
  if (kind === 0 || kind === 1) {
    m.set('k' + Math.floor(r() * 8), randomValue(r))
  } else if (kind === 2) {
    m.delete('k' + Math.floor(r() * 8))
  } else if (kind === 3) {
    const vals = []
    const n = 1 + Math.floor(r() * 3)
    for (let i = 0; i < n; i++) vals.push(randomValue(r))
    a.insert(Math.floor(r() * (a.length + 1)), vals)
    if (a.length > 0 && r() < 0.4) {
      const i = Math.floor(r() * a.length)
      a.delete(i, Math.min(a.length - i, 1 + Math.floor(r() * 3)))
    }
  } else if (kind === 4) {
    t.insert(Math.floor(r() * (t.length + 1)), randomText(r))
  } else if (t.length > 0) {
    const i = Math.floor(r() * t.length)
    t.delete(i, Math.min(t.length - i, 1 + Math.floor(r() * 4)))
  }
}

// A scripted edit: [kind, ...args] as the C++ tests write them.
function scripted (doc, e) {
  const m = doc.y.getMap('m')
  const a = doc.y.getArray('a')
  const t = doc.y.getText('t')
  const val = (v) => (v !== null && typeof v === 'object' && v.$bin !== undefined) ? new Uint8Array(Buffer.from(v.$bin, 'base64')) : v
  switch (e[0]) {
    case 'mset': m.set(e[1], val(e[2])); break
    case 'mdel': m.delete(e[1]); break
    case 'ains': a.insert(Math.min(e[1], a.length), e[2].map(val)); break
    case 'adel': a.delete(e[1], e[2]); break
    case 'tins': t.insert(e[1], e[2]); break
    case 'tdel': t.delete(e[1], e[2]); break
    default: throw new Error('unknown edit ' + e[0])
  }
}

function handle (req) {
  const doc = docs.get(req.id)
  switch (req.op) {
    case 'new': {
      const y = new Y.Doc(req.gc === false ? { gc: false } : {})
      if (req.client !== undefined) y.clientID = req.client
      const d = { y, roots: req.roots || [['m', 'map'], ['a', 'array'], ['t', 'text']], updates: [] }
      for (const [name, kind] of d.roots) {
        if (kind === 'map') y.getMap(name)
        else if (kind === 'array') y.getArray(name)
        else y.getText(name)
      }
      y.on('update', (u, origin) => { if (origin !== 'remote') d.updates.push(b64(u)) })
      docs.set(req.id, d)
      return { client: y.clientID }
    }
    case 'apply': {
      for (const u of req.updates) Y.applyUpdate(doc.y, unb64(u), 'remote')
      return {}
    }
    case 'random': {
      // `steps` transactions of 1 to 3 random edits; returns their updates.
      const r = rng(req.seed)
      doc.updates = []
      for (let i = 0; i < req.steps; i++) {
        doc.y.transact(() => {
          const n = 1 + Math.floor(r() * 3)
          for (let j = 0; j < n; j++) randomEdit(doc, r)
        })
      }
      return { updates: doc.updates }
    }
    case 'set': {
      doc.updates = []
      doc.y.transact(() => { for (const [k, v] of req.entries) doc.y.getMap(req.map || 'm').set(k, v) })
      return { updates: doc.updates }
    }
    case 'edit': {
      // One transaction of scripted edits with an optional origin.
      doc.updates = []
      doc.y.transact(() => { for (const e of req.edits) scripted(doc, e) }, req.origin === undefined ? null : req.origin)
      return { updates: doc.updates }
    }
    case 'nested': {
      // Shared types inside shared types, and a chain `depth` maps deep.
      doc.updates = []
      doc.y.transact(() => {
        const inner = new Y.Map()
        doc.y.getMap('m').set('inner', inner)
        inner.set('x', 1)
        const text = new Y.Text()
        inner.set('text', text)
        text.insert(0, 'iç metin')
        const arr = new Y.Array()
        doc.y.getArray('a').insert(0, [arr, 'after'])
        arr.insert(0, [1, new Y.Map()])
        let cur = new Y.Map()
        doc.y.getMap('m').set('deep', cur)
        for (let i = 0; i < req.depth; i++) {
          const next = new Y.Map()
          cur.set('d', next)
          cur = next
        }
      })
      return { updates: doc.updates }
    }
    case 'undoinit': {
      doc.um = new Y.UndoManager([doc.y.getMap('m'), doc.y.getArray('a'), doc.y.getText('t')], {
        trackedOrigins: new Set([req.origin]), captureTimeout: 0
      })
      return {}
    }
    case 'undo':
    case 'redo': {
      doc.updates = []
      const res = req.op === 'undo' ? doc.um.undo() : doc.um.redo()
      return { done: res !== null, updates: doc.updates }
    }
    case 'state': {
      const sv = req.sv !== undefined ? unb64(req.sv) : undefined
      return {
        update: b64(Y.encodeStateAsUpdate(doc.y, sv)),
        sv: b64(Y.encodeStateVector(doc.y)),
        json: contents(doc),
        pending: doc.y.store.pendingStructs !== null || doc.y.store.pendingDs !== null
      }
    }
    case 'decode': {
      // Validity check of an arbitrary update, on a throw-away document.
      try {
        Y.applyUpdate(new Y.Doc(), unb64(req.update))
        return { valid: true }
      } catch (e) {
        return { valid: false, error: String(e) }
      }
    }
    case 'drop': {
      docs.delete(req.id)
      return {}
    }
    default:
      throw new Error('unknown op ' + req.op)
  }
}

const rl = readline.createInterface({ input: process.stdin, terminal: false })
rl.on('line', (line) => {
  let res
  try {
    res = { ok: true, ...handle(JSON.parse(line)) }
  } catch (e) {
    res = { ok: false, error: String(e && e.stack ? e.stack : e) }
  }
  process.stdout.write(JSON.stringify(res) + '\n')
})
