// Checks a published address record with independent code: Node's Ed25519
// over the signed bytes, and dns-packet for the DNS message.
//   node verify_pkarr.mjs <key-hex> <put-body-file>
// Prints {"verified":bool,"ts":"...","answers":[{"name","type","class","ttl","text"}]}.
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';

const require = createRequire(import.meta.url);
const dnsPacket = require(`${process.env.TESSAREL_NODE_TOOLS}/node_modules/dns-packet`);

const [keyHex, file] = process.argv.slice(2);
const body = fs.readFileSync(file);
const sig = body.subarray(0, 64);
const tsBytes = body.subarray(64, 72);
const dns = body.subarray(72);
const ts = tsBytes.readBigUInt64BE(0);
const signable = Buffer.concat([Buffer.from(`3:seqi${ts}e1:v${dns.length}:`), dns]);
const key = crypto.createPublicKey({
  key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(keyHex, 'hex').toString('base64url') },
  format: 'jwk',
});
const verified = crypto.verify(null, signable, key, sig);
const packet = dnsPacket.decode(dns);
const answers = packet.answers.map((a) => ({
  name: a.name,
  type: a.type,
  class: a.class,
  ttl: a.ttl,
  text: Array.isArray(a.data) ? a.data.map((d) => d.toString()).join('') : String(a.data),
}));
process.stdout.write(
  JSON.stringify({ verified, ts: ts.toString(), response: packet.type === 'response', questions: packet.questions.length, answers }) + '\n',
);
