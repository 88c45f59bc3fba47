// Reads a PMTiles archive with the format's JavaScript reader and compares every tile of a
// list ({"metadata": {...}, "tiles": [[z, x, y, "hex bytes" or null], ...]}) with it.
// Usage: node check.mjs ARCHIVE LIST; prints each difference, exits 1 when there is one.
import { PMTiles } from "pmtiles";
import { openSync, readFileSync, readSync } from "fs";

class FileSource {
  constructor(path) {
    this.path = path;
    this.fd = openSync(path, "r");
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const buffer = Buffer.alloc(length);
    const n = readSync(this.fd, buffer, 0, length, offset);
    return { data: buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + n) };
  }
}

const [archive, listPath] = process.argv.slice(2);
const list = JSON.parse(readFileSync(listPath, "utf8"));
const reader = new PMTiles(new FileSource(archive));
let differences = 0;
const differ = (text) => {
  console.log(text);
  differences++;
};
for (const [z, x, y, hex] of list.tiles) {
  const tile = await reader.getZxy(z, x, y);
  const got = tile ? Buffer.from(tile.data).toString("hex") : null;
  if (got !== hex) {
    differ(`tile ${z}/${x}/${y}: ${got === null ? "none" : got.length / 2 + " bytes"}, ` +
           `expected ${hex === null ? "none" : hex.length / 2 + " bytes"}`);
  }
}
const metadata = await reader.getMetadata();
if (JSON.stringify(metadata) !== JSON.stringify(list.metadata)) {
  differ(`metadata ${JSON.stringify(metadata)}, expected ${JSON.stringify(list.metadata)}`);
}
const header = await reader.getHeader();
const zooms = list.tiles.filter((t) => t[3] !== null).map((t) => t[0]);
if (header.minZoom !== Math.min(...zooms) || header.maxZoom !== Math.max(...zooms)) {
  differ(`zooms ${header.minZoom} to ${header.maxZoom}`);
}
process.exit(differences ? 1 : 0);
