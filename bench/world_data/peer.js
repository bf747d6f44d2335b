// The peer side of the world data benchmark: prismarine-nbt doing the same
// work on the same files. Prints lines in the same form as world_data_bench.
//   node peer.js level FILE ROUNDS | region FILE ROUNDS
'use strict';
const fs = require('fs');
const zlib = require('zlib');
const nbt = require('prismarine-nbt');

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function ms(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function level(path, rounds) {
  const input = fs.readFileSync(path);
  const times = [];
  let size = 0;
  for (let r = 0; r < rounds + 2; r++) {
    const t0 = process.hrtime.bigint();
    const parsed = nbt.parseUncompressed(input, 'big');
    const out = nbt.writeUncompressed(parsed, 'big');
    size = out.length;
    if (r >= 2) times.push(ms(t0));
  }
  if (size !== input.length) console.error('level: re-encoded size differs');
  const m = median(times);
  console.log(`level median_ms=${m.toFixed(3)} mb_per_s=${(input.length / 1e6 / (m / 1e3)).toFixed(1)}`);
}

function region(path, rounds) {
  const input = fs.readFileSync(path);
  const times = [];
  let chunks = 0;
  let bytes = 0;
  for (let r = 0; r < rounds + 1; r++) {
    chunks = 0;
    bytes = 0;
    const t0 = process.hrtime.bigint();
    for (let index = 0; index < 1024; index++) {
      const entry = input.readUInt32BE(4 * index);
      if (entry === 0) continue;
      const at = (entry >>> 8) * 4096;
      const length = input.readUInt32BE(at);
      const type = input[at + 4];
      const payload = input.subarray(at + 5, at + 4 + length);
      const raw = type === 1 ? zlib.gunzipSync(payload) : type === 2 ? zlib.inflateSync(payload) : payload;
      const parsed = nbt.parseUncompressed(raw, 'big');
      bytes += nbt.writeUncompressed(parsed, 'big').length;
      chunks++;
    }
    if (r >= 1) times.push(ms(t0));
  }
  const m = median(times);
  console.log(`region median_ms=${m.toFixed(3)} chunks_per_s=${(chunks / (m / 1e3)).toFixed(0)} chunks=${chunks} nbt_bytes=${bytes}`);
}

const [mode, file, rounds] = process.argv.slice(2);
if (mode === 'level') level(file, Number(rounds));
else if (mode === 'region') region(file, Number(rounds));
else {
  console.error('usage: node peer.js level FILE ROUNDS | region FILE ROUNDS');
  process.exit(2);
}
