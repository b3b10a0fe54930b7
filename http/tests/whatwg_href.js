// Reads one hex-encoded UTF-8 URL per line from the file named in argv[2] and
// prints, per line, the hex of the WHATWG href (whatwg-url) or FAIL.
const fs = require("fs");
const path = require("path");
const { URL } = require(path.join(process.argv[3], "node_modules", "whatwg-url"));
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const input = line === "-" ? "" : Buffer.from(line, "hex").toString("utf8");
  try {
    const u = new URL(input);
    out.push(Buffer.from(u.href, "utf8").toString("hex") + " " + Buffer.from(u.hostname, "utf8").toString("hex"));
  } catch (e) {
    out.push("FAIL");
  }
}
process.stdout.write(out.join("\n") + "\n");
