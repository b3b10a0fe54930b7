// A client of a running service on a real iroh endpoint (npm @number0/iroh),
// written from the wire contract alone: derive the service key from alias
// and password, dial it, prove the key, send one request, print the answer.
//   node iroh_client.mjs <service-id-hex> <addr> <alias> <password> <key-label> <method> <target>
// Prints one line: "RESPONSE <json>", "REJECTED <close text>" or "ERROR <text>".
import { createRequire } from 'node:module'
import { hkdfSync } from 'node:crypto'

const require = createRequire(process.env.TESSAREL_NODE_TOOLS + '/package.json')
const { Endpoint, EndpointAddr, EndpointId, RelayMode, SecretKey, presetMinimal } = require('@number0/iroh')

const [serviceHex, addr, alias, password, label, method, target] = process.argv.slice(2)
const say = (line) => process.stdout.write(line + '\n')
const ALPN = Array.from(Buffer.from('iroh-tessarel/2'))

function varint(n) {
  const out = []
  let v = BigInt(n)
  do {
    let b = Number(v & 0x7fn)
    v >>= 7n
    if (v !== 0n) b |= 0x80
    out.push(b)
  } while (v !== 0n)
  return out
}
const text = (s) => {
  const b = Array.from(Buffer.from(s, 'utf8'))
  return [...varint(b.length), ...b]
}
const frame = (body) => {
  const len = Buffer.alloc(4)
  len.writeUInt32LE(body.length)
  return [...len, ...body]
}

class Reader {
  constructor(buf) { this.buf = buf; this.at = 0 }
  varint() {
    let v = 0n, shift = 0n
    for (;;) {
      const b = this.buf[this.at++]
      v |= BigInt(b & 0x7f) << shift
      if ((b & 0x80) === 0) return Number(v)
      shift += 7n
    }
  }
  bytes() { const n = this.varint(); const b = this.buf.subarray(this.at, this.at + n); this.at += n; return b }
  text() { return this.bytes().toString('utf8') }
}

async function main() {
  const seed = Buffer.from(hkdfSync('sha256', Buffer.from(password, 'utf8'), Buffer.from(alias, 'utf8'),
                                    Buffer.from(label, 'ascii'), 32))
  // With a wrong password this key differs from the service's: the proof must fail.
  const serviceKey = SecretKey.fromBytes(Array.from(seed))
  const b = Endpoint.builder()
  presetMinimal(b)
  b.relayMode(RelayMode.disabled())
  b.bindAddr('127.0.0.1:0')
  const ep = await b.bind()
  try {
    const id = EndpointId.fromBytes(Array.from(Buffer.from(serviceHex, 'hex')))
    const conn = await ep.connect(new EndpointAddr(id, null, [addr]), ALPN)

    // Handshake: Hello, Challenge, AuthProof on the first stream.
    const hs = await conn.openBi()
    await hs.send.writeAll(frame([]))
    const challenge = Buffer.from(await hs.recv.readExact(36))
    if (challenge.readUInt32LE(0) !== 32) throw new Error('bad challenge frame')
    const message = [...challenge.subarray(4), ...ep.id().toBytes()]
    const signature = serviceKey.sign(message).toBytes()
    await hs.send.writeAll(frame([...varint(signature.length), ...signature]))
    await hs.send.finish()

    // One request stream; a rejected client finds its connection closed.
    let answer
    try {
      const bi = await conn.openBi()
      const body = Array.from(Buffer.from(method === 'POST' ? 'from iroh' : '', 'utf8'))
      const request = [...text(method), ...text(target), ...varint(1), ...text('x-client'), ...text('iroh'),
                       ...varint(body.length), ...body]
      await bi.send.writeAll(frame(request))
      await bi.send.finish()
      answer = Buffer.from(await bi.recv.readToEnd(64 * 1024 * 1024))
    } catch (e) {
      say('REJECTED ' + String(await conn.closed()))
      return
    }
    const r = new Reader(answer.subarray(4))
    const status = r.varint()
    const headers = []
    const count = r.varint()
    for (let i = 0; i < count; i++) headers.push([r.text(), r.text()])
    say('RESPONSE ' + JSON.stringify({ status, headers, body: r.bytes().toString('utf8') }))
    conn.close(0n, [])
  } catch (e) {
    say('ERROR ' + String(e?.message ?? e))
  } finally {
    await ep.close()
  }
}

main().then(() => process.exit(0), (e) => { say('ERROR ' + String(e)); process.exit(0) })
