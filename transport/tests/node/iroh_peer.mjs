// A real iroh endpoint for the transport's interop tests, driven by argv and
// reporting on stdout, one line per event:
//   node iroh_peer.mjs server <seed-hex> <alpn> <streams-expected>
//   node iroh_peer.mjs client <seed-hex> <server-id-hex> <addr>[,<addr>...] <alpn> <streams> <bytes>
// Lines: "ID <hex>", "READY <addr>", "CONNECTED <remote-id-hex>",
// "STREAMS OK", "STREAMS FAIL <why>", "CONNECT_ERROR <text>", "CLOSED <text>".
import { createRequire } from 'node:module'

const require = createRequire(process.env.TESSAREL_NODE_TOOLS + '/package.json')
const { Endpoint, EndpointAddr, EndpointId, RelayMode, presetMinimal } = require('@number0/iroh')

const say = (line) => process.stdout.write(line + '\n')
const hex = (bytes) => Buffer.from(bytes).toString('hex')
const utf8 = (s) => Array.from(Buffer.from(s, 'utf8'))
const CHUNK = 64 * 1024

// Same bytes as the C++ side's pattern().
function pattern(n, tag) {
  const out = new Uint8Array(n)
  for (let i = 0; i < n; i++) out[i] = (i * 131 + Math.floor(i / 512) + tag * 7) & 0xff
  return out
}

async function bind(seedHex, alpns) {
  const b = Endpoint.builder()
  presetMinimal(b)
  b.relayMode(RelayMode.disabled())
  b.secretKey(Array.from(Buffer.from(seedHex, 'hex')))
  b.bindAddr('127.0.0.1:0')
  if (alpns) b.alpns(alpns)
  const ep = await b.bind()
  say('ID ' + hex(ep.id().toBytes()))
  return ep
}

async function readAll(recv) {
  const parts = []
  for (;;) {
    const part = await recv.read(CHUNK)
    if (part === null || part === undefined || part.length === 0) break
    parts.push(Buffer.from(part))
  }
  return Buffer.concat(parts)
}

async function writeAll(send, bytes) {
  for (let off = 0; off < bytes.length; off += CHUNK) {
    await send.writeAll(Array.from(bytes.subarray(off, off + CHUNK)))
  }
  await send.finish()
}

async function echo(bi) {
  for (;;) {
    const part = await bi.recv.read(CHUNK)
    if (part === null || part === undefined || part.length === 0) break
    await bi.send.writeAll(part)
  }
  await bi.send.finish()
}

async function roundTrip(conn, bytes, tag) {
  const bi = await conn.openBi()
  const expected = pattern(bytes, tag)
  const [, back] = await Promise.all([writeAll(bi.send, expected), readAll(bi.recv)])
  if (!Buffer.from(expected).equals(back)) throw new Error(`stream ${tag}: ${back.length} bytes back, content differs`)
}

// An error with whatever detail the binding attaches (its causes).
function errorText(e) {
  const parts = [String(e?.message ?? e)]
  for (const key of Object.getOwnPropertyNames(e ?? {})) {
    if (key !== 'message' && key !== 'stack') parts.push(`${key}=${JSON.stringify(e[key])}`)
  }
  return parts.join(' ')
}

async function closedText(conn) {
  try {
    return String(await conn.closed())
  } catch (e) {
    return String(e.message ?? e)
  }
}

async function server(seedHex, alpn, expected) {
  const ep = await bind(seedHex, [utf8(alpn)])
  say('READY ' + ep.boundSockets().find((a) => a.startsWith('127.0.0.1')))
  const incoming = await ep.acceptNext()
  let conn
  try {
    const accepting = await incoming.accept()
    conn = await accepting.connect()
  } catch (e) {
    say('CONNECT_ERROR ' + errorText(e))
    await ep.close()
    return
  }
  say('CONNECTED ' + hex(conn.remoteId().toBytes()))
  const echoes = []
  for (let i = 0; i < expected; i++) {
    try {
      echoes.push(echo(await conn.acceptBi()))
    } catch (e) {
      break
    }
  }
  await Promise.allSettled(echoes)
  say('CLOSED ' + (await closedText(conn)))
  await ep.close()
}

async function client(seedHex, serverHex, addr, alpn, streams, bytes) {
  const ep = await bind(seedHex, null)
  const to = new EndpointAddr(EndpointId.fromBytes(Array.from(Buffer.from(serverHex, 'hex'))), null, addr.split(','))
  let conn
  try {
    // The two-step form reports the handshake's own error text.
    const connecting = await ep.connectPending(to, utf8(alpn))
    conn = await connecting.connect()
  } catch (e) {
    say('CONNECT_ERROR ' + errorText(e))
    await ep.close()
    return
  }
  say('CONNECTED ' + hex(conn.remoteId().toBytes()))
  if (streams > 0) {
    const rounds = []
    for (let i = 0; i < streams; i++) rounds.push(roundTrip(conn, bytes, i))
    try {
      await Promise.all(rounds)
      say('STREAMS OK')
    } catch (e) {
      say('STREAMS FAIL ' + (e.message ?? e))
    }
  }
  say('CLOSED ' + (await closedText(conn)))
  await ep.close()
}

const [mode, ...args] = process.argv.slice(2)
const main = mode === 'server'
  ? server(args[0], args[1], Number(args[2]))
  : client(args[0], args[1], args[2], args[3], Number(args[4]), Number(args[5]))
main.then(() => process.exit(0), (e) => {
  say('FAILED ' + (e.stack ?? e))
  process.exit(1)
})
