// A Nostr reference peer driven by the event interop tests: reads one JSON
// request from stdin and writes one JSON answer to stdout.
//   {"verify": [event...]}                      -> "verified": [{"valid", "hash"}...]
//   {"sign": {"sk": hex, "templates": [...]}}   -> "signed": [event...], "pubkey"
'use strict'
const { finalizeEvent, verifyEvent, getEventHash, getPublicKey } = require('nostr-tools/pure')

let input = ''
process.stdin.setEncoding('utf8')
process.stdin.on('data', (d) => { input += d })
process.stdin.on('end', () => {
  const req = JSON.parse(input)
  const res = { ok: true }
  if (req.verify) {
    res.verified = req.verify.map((ev) => ({ valid: verifyEvent({ ...ev }), hash: getEventHash(ev) }))
  }
  if (req.sign) {
    const sk = Uint8Array.from(Buffer.from(req.sign.sk, 'hex'))
    res.pubkey = getPublicKey(sk)
    res.signed = req.sign.templates.map((t) => finalizeEvent({ ...t }, sk))
  }
  process.stdout.write(JSON.stringify(res) + '\n')
})
