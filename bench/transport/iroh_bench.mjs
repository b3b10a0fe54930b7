// iroh side of the transport benchmark.
//   node iroh_bench.mjs server            prints "ID <hex>" and "READY <addr>", serves until killed
//   node iroh_bench.mjs client <id-hex> <addr> <bulk-bytes> <pings>
//                                         prints "BULK <MB/s>" and "RTT <microseconds>"
// Per stream the first byte picks the service: 'B' reads to the end and
// answers "done"; 'E' echoes until the end.
import { createRequire } from 'node:module'

const require = createRequire(process.env.TESSAREL_NODE_TOOLS + '/package.json')
const { Endpoint, EndpointAddr, EndpointId, RelayMode, presetMinimal } = require('@number0/iroh')

const ALPN = Array.from(Buffer.from('iroh-tessarel/2', 'utf8'))
const CHUNK = 64 * 1024
const PING = 64
const say = (line) => process.stdout.write(line + '\n')

async function bind(alpns) {
  const b = Endpoint.builder()
  presetMinimal(b)
  b.relayMode(RelayMode.disabled())
  b.bindAddr('127.0.0.1:0')
  if (alpns) b.alpns(alpns)
  return await b.bind()
}

async function serveStream(bi) {
  const first = await bi.recv.read(1)
  if (!first || first.length === 0) return
  if (first[0] === 'B'.charCodeAt(0)) {
    for (;;) {
      const part = await bi.recv.read(CHUNK)
      if (!part || part.length === 0) break
    }
    await bi.send.writeAll(Array.from(Buffer.from('done')))
  } else {
    for (;;) {
      const part = await bi.recv.read(CHUNK)
      if (!part || part.length === 0) break
      await bi.send.writeAll(part)
    }
  }
  await bi.send.finish()
}

async function serveConnection(conn) {
  for (;;) {
    let bi
    try {
      bi = await conn.acceptBi()
    } catch {
      return
    }
    serveStream(bi).catch(() => {})
  }
}

async function server() {
  const ep = await bind([ALPN])
  say('ID ' + Buffer.from(ep.id().toBytes()).toString('hex'))
  say('READY ' + ep.boundSockets().find((a) => a.startsWith('127.0.0.1')))
  for (;;) {
    const incoming = await ep.acceptNext()
    if (!incoming) break
    incoming.accept().then((a) => a.connect()).then(serveConnection, () => {})
  }
}

async function readExactly(recv, n) {
  let got = 0
  while (got < n) {
    const part = await recv.read(n - got)
    if (!part || part.length === 0) throw new Error('early end')
    got += part.length
  }
}

async function client(idHex, addr, bulkBytes, pings) {
  const ep = await bind(null)
  const to = new EndpointAddr(EndpointId.fromBytes(Array.from(Buffer.from(idHex, 'hex'))), null, [addr])
  const conn = await ep.connect(to, ALPN)

  const bulk = await conn.openBi()
  const block = Array.from(Buffer.alloc(CHUNK, 7))
  const start = process.hrtime.bigint()
  await bulk.send.writeAll([...Buffer.from('B')])
  for (let sent = 0; sent < bulkBytes; sent += CHUNK) await bulk.send.writeAll(block)
  await bulk.send.finish()
  await bulk.recv.readToEnd(16)
  const secs = Number(process.hrtime.bigint() - start) / 1e9
  say('BULK ' + (bulkBytes / 1e6 / secs).toFixed(1))

  const echo = await conn.openBi()
  await echo.send.writeAll([...Buffer.from('E')])
  const msg = Array.from(Buffer.alloc(PING, 1))
  await echo.send.writeAll(msg)
  await readExactly(echo.recv, PING)
  const t0 = process.hrtime.bigint()
  for (let i = 0; i < pings; i++) {
    await echo.send.writeAll(msg)
    await readExactly(echo.recv, PING)
  }
  const us = Number(process.hrtime.bigint() - t0) / 1e3 / pings
  say('RTT ' + us.toFixed(1))
  await echo.send.finish()
  conn.close(0n, Array.from(Buffer.from('done')))
  await ep.close()
}

const [mode, ...args] = process.argv.slice(2)
const main = mode === 'server' ? server() : client(args[0], args[1], Number(args[2]), Number(args[3]))
main.then(() => process.exit(0), (e) => {
  say('FAILED ' + (e.stack ?? e))
  process.exit(1)
})
