// WAVE files of one channel of 16-bit samples, the form the server reads, and the reading of
// 16-bit PCM WAVE files without the browser's decoder.

export function wavHeader(count, rate) {
  const header = new ArrayBuffer(44);
  const v = new DataView(header);
  const tag = (at, text) => { for (let i = 0; i < 4; ++i) v.setUint8(at + i, text.charCodeAt(i)); };
  tag(0, 'RIFF');
  v.setUint32(4, 36 + 2 * count, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, 2 * rate, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  tag(36, 'data');
  v.setUint32(40, 2 * count, true);
  return new Uint8Array(header);
}

// 16-bit little-endian bytes. Integers are copied as they are; floats are clamped to [-1, 1],
// scaled by 32767 and rounded half upward.
export function pcm16(samples) {
  const out = new Int16Array(samples.length);
  if (samples instanceof Int16Array) {
    out.set(samples);
  } else {
    for (let i = 0; i < samples.length; ++i) {
      const x = Math.min(1, Math.max(-1, samples[i]));
      out[i] = Math.floor(x * 32767 + 0.5);
    }
  }
  const bytes = new Uint8Array(out.buffer);
  if (!littleEndian) {
    for (let i = 0; i < bytes.length; i += 2) [bytes[i], bytes[i + 1]] = [bytes[i + 1], bytes[i]];
  }
  return bytes;
}

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// One channel of floats from 16-bit little-endian frames: the channels are averaged and
// divided by 32768, as the server reads them.
export function floats(bytes, channels) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const frames = Math.floor(bytes.byteLength / (2 * channels));
  const out = new Float32Array(frames);
  for (let f = 0; f < frames; ++f) {
    let sum = 0;
    for (let c = 0; c < channels; ++c) sum += view.getInt16(2 * (f * channels + c), true);
    out[f] = sum / channels / 32768;
  }
  return out;
}

const HEAD = 65536;

// The layout of a 16-bit PCM WAVE from its first bytes and the file's whole size, or null.
export function pcmLayoutOf(head, size) {
  if (head.byteLength < 12) return null;
  const v = new DataView(head.buffer, head.byteOffset, head.byteLength);
  const tag = (at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let format = null;
  let at = 12;
  while (at + 8 <= head.byteLength) {
    const name = tag(at);
    const length = v.getUint32(at + 4, true);
    const body = at + 8;
    if (name === 'fmt ') {
      if (length < 16 || body + length > head.byteLength) return null;
      const code = v.getUint16(body, true);
      const channels = v.getUint16(body + 2, true);
      const rate = v.getUint32(body + 4, true);
      const bits = v.getUint16(body + 14, true);
      const extensible = code === 0xfffe && length >= 40 && v.getUint16(body + 24, true) === 1;
      if ((code !== 1 && !extensible) || bits !== 16 || channels === 0 || rate === 0) return null;
      format = { rate, channels };
    } else if (name === 'data') {
      if (format === null || body > size) return null;
      const rest = size - body;
      const bytes = length === 0xffffffff ? rest : Math.min(length, rest);
      return { rate: format.rate, channels: format.channels, offset: body,
               count: Math.floor(bytes / (2 * format.channels)) };
    }
    at = body + length + (length & 1);
  }
  return null;
}

export async function pcmLayout(file) {
  const head = new Uint8Array(await file.slice(0, HEAD).arrayBuffer());
  return pcmLayoutOf(head, file.size);
}

export function wavFile(samples, rate) {
  return new Blob([wavHeader(samples.length, rate), pcm16(samples)], { type: 'audio/wav' });
}

// A WAVE blob from 16-bit byte blobs already made (a long recording), without copying them.
export function wavOfParts(parts, count, rate) {
  return new Blob([wavHeader(count, rate), ...parts], { type: 'audio/wav' });
}

export function save(blob, name) {
  const address = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = address;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 0);
}
