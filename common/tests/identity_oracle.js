// Independent endpoint-key derivation for the identity tests: Node's own
// HKDF for the seed, the iroh library for the endpoint id and a signature.
// Usage: node identity_oracle.js <tests/node dir> <label hex> <message hex> <alias hex>:<password hex>...
// Prints one line per case: <seed hex> <endpoint id> <signature of message hex>
'use strict';
const crypto = require('crypto');

const [toolsDir, labelHex, messageHex, ...cases] = process.argv.slice(2);
const { SecretKey } = require(require.resolve('@number0/iroh', { paths: [toolsDir] }));
const label = Buffer.from(labelHex, 'hex');
const message = Array.from(Buffer.from(messageHex, 'hex'));

for (const c of cases) {
  const [aliasHex, passwordHex] = c.split(':');
  const alias = Buffer.from(aliasHex, 'hex');
  const password = Buffer.from(passwordHex, 'hex');
  const seed = Buffer.from(crypto.hkdfSync('sha256', password, alias, label, 32));
  const key = SecretKey.fromBytes(Array.from(seed));
  const signature = Buffer.from(key.sign(message).toBytes());
  console.log(`${seed.toString('hex')} ${key.public().toString()} ${signature.toString('hex')}`);
}
