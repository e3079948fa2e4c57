// WAVE files for the browser scripts: the espeak-ng speech read back, and long files written
// a slice at a time from it and silence.
import { openSync, writeSync, closeSync, readFileSync } from 'node:fs';

export function readWave(path) {
  const b = readFileSync(path);
  let at = 12;
  let rate = 0;
  let channels = 1;
  while (at + 8 <= b.length) {
    const tag = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (tag === 'fmt ') {
      channels = b.readUInt16LE(at + 10);
      rate = b.readUInt32LE(at + 12);
    } else if (tag === 'data') {
      const end = Math.min(b.length, at + 8 + size);
      const samples = new Int16Array(Math.floor((end - at - 8) / 2 / channels));
      for (let i = 0; i < samples.length; ++i) samples[i] = b.readInt16LE(at + 8 + 2 * i * channels);
      return { rate, samples };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data in ' + path);
}

function header(count, rate) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(36 + 2 * count, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(2 * rate, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(2 * count, 40);
  return h;
}

// `seconds` of quiet noise at `rate`, with `speech` (16-bit samples at that rate) at each of
// the times `at` (seconds).
export function writeLongWave(path, rate, seconds, speech = new Int16Array(0), at = []) {
  const count = Math.round(seconds * rate);
  const fd = openSync(path, 'w');
  try {
    writeSync(fd, header(count, rate));
    const slice = 10 * rate;
    const starts = at.map((s) => Math.round(s * rate));
    let seed = 1;
    for (let from = 0; from < count; from += slice) {
      const n = Math.min(slice, count - from);
      const out = Buffer.alloc(2 * n);
      for (let i = 0; i < n; ++i) {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        let v = (seed % 7) - 3;
        const t = from + i;
        for (const s of starts) if (t >= s && t < s + speech.length) v = speech[t - s];
        out.writeInt16LE(v, 2 * i);
      }
      writeSync(fd, out);
    }
  } finally {
    closeSync(fd);
  }
  return path;
}
