import assert from 'node:assert/strict';
import { test } from 'node:test';
import { floats, pcm16, pcmLayout, pcmLayoutOf, wavFile, wavHeader } from '../../page/wav.js';

function chunk(tag, body) {
  const out = new Uint8Array(8 + body.length + (body.length & 1));
  out.set([...tag].map((c) => c.charCodeAt(0)));
  new DataView(out.buffer).setUint32(4, body.length, true);
  out.set(body, 8);
  return out;
}

function fmt({ code = 1, channels = 1, rate = 16000, bits = 16, size = 16, sub = 1 } = {}) {
  const body = new Uint8Array(size);
  const v = new DataView(body.buffer);
  v.setUint16(0, code, true);
  v.setUint16(2, channels, true);
  v.setUint32(4, rate, true);
  v.setUint32(8, rate * channels * bits / 8, true);
  v.setUint16(12, channels * bits / 8, true);
  v.setUint16(14, bits, true);
  if (size >= 40) {
    v.setUint16(16, 22, true);
    v.setUint16(24, sub, true);
  }
  return chunk('fmt ', body);
}

function riff(...chunks) {
  const size = chunks.reduce((n, c) => n + c.length, 4);
  const out = new Uint8Array(8 + size);
  out.set([...'RIFF'].map((c) => c.charCodeAt(0)));
  new DataView(out.buffer).setUint32(4, size, true);
  out.set([...'WAVE'].map((c) => c.charCodeAt(0)), 8);
  let at = 12;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

const layout = (bytes) => pcmLayoutOf(bytes, bytes.length);

test('the header the page writes', () => {
  const h = wavHeader(3, 24000);
  const v = new DataView(h.buffer);
  const text = (at) => String.fromCharCode(...h.subarray(at, at + 4));
  assert.equal(h.length, 44);
  assert.deepEqual([text(0), v.getUint32(4, true), text(8), text(12), v.getUint32(16, true), v.getUint16(20, true),
    v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true),
    text(36), v.getUint32(40, true)],
  ['RIFF', 42, 'WAVE', 'fmt ', 16, 1, 1, 24000, 48000, 2, 16, 'data', 6]);
});

test('floats become 16-bit samples clamped and rounded half upward; integers are copied', () => {
  const cases = [
    [-1, -32767], [1, 32767], [1.5, 32767], [-2, -32767], [0, 0],
    [0.5, 16384], [-0.5, -16383], [0.25, 8192], [-0.25, -8192], [NaN, 0],
  ];
  const out = new Int16Array(pcm16(new Float32Array(cases.map((c) => c[0]))).buffer);
  cases.forEach(([x, want], i) => assert.equal(out[i], want, 'float ' + x));
  assert.deepEqual([...new Int16Array(pcm16(new Int16Array([-32768, 5, 32767])).buffer)], [-32768, 5, 32767]);
});

test('frames are averaged over their channels and divided by 32768', () => {
  const bytes = new Uint8Array(new Int16Array([16384, -16384, 32767, 32767, -32768, 0]).buffer);
  assert.deepEqual([...floats(bytes, 2)], [0, 32767 / 32768, -0.5]);
  assert.deepEqual([...floats(bytes, 1)].slice(0, 2), [0.5, -0.5]);
});

test('layouts of the WAVE files the page reads itself, and of those it leaves to the browser', () => {
  const data = (n) => chunk('data', new Uint8Array(n));
  const pipe = () => {
    const c = data(8);
    new DataView(c.buffer).setUint32(4, 0xffffffff, true);
    return c;
  };
  const cases = [
    ['plain PCM', riff(fmt(), data(10)), { rate: 16000, channels: 1, offset: 44, count: 5 }],
    ['stereo', riff(fmt({ channels: 2, rate: 44100 }), data(10)), { rate: 44100, channels: 2, offset: 44, count: 2 }],
    ['extensible with a PCM sub-format', riff(fmt({ code: 0xfffe, size: 40 }), data(8)),
      { rate: 16000, channels: 1, offset: 68, count: 4 }],
    ['extensible at 24 bits', riff(fmt({ code: 0xfffe, size: 40, bits: 24 }), data(9)), null],
    ['extensible with a float sub-format', riff(fmt({ code: 0xfffe, size: 40, sub: 3 }), data(8)), null],
    ['extensible too short', riff(fmt({ code: 0xfffe, size: 18 }), data(8)), null],
    ['float', riff(fmt({ code: 3, bits: 32 }), data(8)), null],
    ['8 bits', riff(fmt({ bits: 8 }), data(8)), null],
    ['no channels', riff(fmt({ channels: 0 }), data(8)), null],
    ['no rate', riff(fmt({ rate: 0 }), data(8)), null],
    ['odd chunk before the format', riff(chunk('LIST', new Uint8Array(3)), fmt(), data(4)),
      { rate: 16000, channels: 1, offset: 56, count: 2 }],
    ['data before the format', riff(data(4), fmt()), null],
    ['data size 0xFFFFFFFF runs to the end', riff(fmt(), pipe()), { rate: 16000, channels: 1, offset: 44, count: 4 }],
    ['data size beyond the file', (() => {
      const b = riff(fmt(), data(8));
      new DataView(b.buffer).setUint32(40, 1000, true);
      return b;
    })(), { rate: 16000, channels: 1, offset: 44, count: 4 }],
    ['not RIFF', new TextEncoder().encode('RIFX\0\0\0\0WAVEfmt '), null],
    ['not WAVE', new TextEncoder().encode('RIFF\0\0\0\0AVI fmt '), null],
    ['shorter than 12 bytes', new TextEncoder().encode('RIFF\0\0\0\0WAV'), null],
    ['no data chunk', riff(fmt()), null],
  ];
  for (const [name, bytes, want] of cases) assert.deepEqual(layout(bytes), want, name);
});

test('pcmLayout reads a file\'s first 64 KiB only', async () => {
  const small = riff(chunk('junk', new Uint8Array(1000)), fmt(), chunk('data', new Uint8Array(20)));
  assert.deepEqual(await pcmLayout(new Blob([small])), { rate: 16000, channels: 1, offset: 1052, count: 10 });
  const far = riff(chunk('junk', new Uint8Array(70000)), fmt(), chunk('data', new Uint8Array(20)));
  assert.equal(await pcmLayout(new Blob([far])), null);
});

test('wavFile is the header and the samples, and reads back as the page wrote it', async () => {
  const blob = wavFile(new Float32Array([0, 1, -1]), 22050);
  assert.equal(blob.type, 'audio/wav');
  const bytes = new Uint8Array(await blob.arrayBuffer());
  assert.equal(bytes.length, 50);
  assert.deepEqual(layout(bytes), { rate: 22050, channels: 1, offset: 44, count: 3 });
  assert.deepEqual([...new Int16Array(bytes.slice(44).buffer)], [0, 32767, -32767]);
});
