// A real iroh endpoint for the relay tests, talking to us over stdin/stdout
// (one JSON object per line). Loopback only: the minimal preset (no
// discovery), the relay given on the command line, bound to 127.0.0.1.
//
//   node iroh_peer.mjs pair  <relay-url>                 two iroh endpoints through the relay
//   node iroh_peer.mjs serve <relay-url> <alpn>          echo server; prints {"id": hex}
//   node iroh_peer.mjs dial  <relay-url> <alpn> <id-hex> [ip:port,...]
//                                                        dials by id and relay URL (and the addresses)
//   node iroh_peer.mjs bench <relay-url> <alpn> <id-hex> <rounds> <bulk-bytes>
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(import.meta.url);
const toolsDir = process.env.TESSAREL_NODE_TOOLS;
const iroh = require(`${toolsDir}/node_modules/@number0/iroh`);
const { Endpoint, EndpointAddr, EndpointId, RelayMode, presetMinimal } = iroh;

if (process.env.TESSAREL_IROH_LOG) iroh.setLogLevel(process.env.TESSAREL_IROH_LOG);

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const bytes = (s) => Array.from(Buffer.from(s));
const hex = (id) => Buffer.from(id.toBytes()).toString('hex');

async function endpoint(relayUrl, alpn) {
  const b = Endpoint.builder();
  presetMinimal(b);
  b.relayMode(RelayMode.customFromUrls([relayUrl]));
  b.alpns([bytes(alpn)]);
  b.bindAddr('127.0.0.1:0');
  const ep = await b.bind();
  await ep.online();
  return ep;
}

async function echoConnection(conn) {
  for (;;) {
    let bi;
    try {
      bi = await conn.acceptBi();
    } catch {
      return;
    }
    (async () => {
      const data = await bi.recv.readToEnd(64 * 1024 * 1024);
      await bi.send.writeAll(data);
      await bi.send.finish();
    })().catch(() => {});
  }
}

async function serve(ep) {
  for (;;) {
    const incoming = await ep.acceptNext();
    if (!incoming) return;
    (async () => {
      const accepting = await incoming.accept();
      const conn = await accepting.connect();
      out({ event: 'connection', remote: hex(conn.remoteId()) });
      await echoConnection(conn);
    })().catch((e) => out({ event: 'error', error: String(e) }));
  }
}

async function roundTrip(conn, payload) {
  const bi = await conn.openBi();
  await bi.send.writeAll(payload);
  await bi.send.finish();
  return bi.recv.readToEnd(64 * 1024 * 1024);
}

function dialAddr(relayUrl, idHex, direct = []) {
  return new EndpointAddr(EndpointId.fromBytes(Array.from(Buffer.from(idHex, 'hex'))), relayUrl, direct);
}

const [mode, relayUrl, ...rest] = process.argv.slice(2);
const stdinClosed = new Promise((resolve) => {
  createInterface({ input: process.stdin }).on('close', resolve);
});

try {
  if (mode === 'pair') {
    const alpn = 'tessarel/relay-test';
    const server = await endpoint(relayUrl, alpn);
    const client = await endpoint(relayUrl, alpn);
    serve(server);
    const conn = await client.connect(dialAddr(relayUrl, hex(server.id())), bytes(alpn));
    const got = await roundTrip(conn, bytes('hello through the relay'));
    out({ ok: Buffer.from(got).toString() === 'hello through the relay', server: hex(server.id()), client: hex(client.id()) });
    conn.close(0n, bytes('done'));
    await client.close();
    await server.close();
  } else if (mode === 'serve') {
    const [alpn] = rest;
    const ep = await endpoint(relayUrl, alpn);
    out({ id: hex(ep.id()) });
    serve(ep);
    await stdinClosed;
    await ep.close();
  } else if (mode === 'dial') {
    const [alpn, idHex, direct] = rest;
    const ep = await endpoint(relayUrl, alpn);
    const conn = await ep.connect(dialAddr(relayUrl, idHex, direct ? direct.split(',') : []), bytes(alpn));
    const results = [];
    for (const text of ['first stream', 'second stream']) {
      const got = await roundTrip(conn, bytes(text));
      results.push(Buffer.from(got).toString());
    }
    out({ ok: true, remote: hex(conn.remoteId()), echoed: results });
    conn.close(0n, bytes('done'));
    await ep.close();
  } else if (mode === 'bench') {
    const [alpn, idHex, roundsText, bulkText] = rest;
    const ep = await endpoint(relayUrl, alpn);
    const conn = await ep.connect(dialAddr(relayUrl, idHex), bytes(alpn));
    await roundTrip(conn, bytes('warm-up'));
    const rounds = Number(roundsText);
    let t = process.hrtime.bigint();
    for (let i = 0; i < rounds; ++i) await roundTrip(conn, [i & 255]);
    const rttUs = Number(process.hrtime.bigint() - t) / 1000 / rounds;
    const bulk = new Array(Number(bulkText)).fill(7);
    t = process.hrtime.bigint();
    const got = await roundTrip(conn, bulk);
    const secs = Number(process.hrtime.bigint() - t) / 1e9;
    const selected = conn.paths().find((p) => p.isSelected);
    out({
      ok: got.length === bulk.length,
      rtt_us: rttUs,
      bulk_mbps: (2 * bulk.length * 8) / secs / 1e6,
      path: selected ? (selected.isRelay ? 'relay' : 'direct') : 'unknown',
    });
    conn.close(0n, bytes('done'));
    await ep.close();
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
  process.exit(0);
} catch (e) {
  out({ ok: false, error: String(e && e.stack ? e.stack : e) });
  process.exit(1);
}
