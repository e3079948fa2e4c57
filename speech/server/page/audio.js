// Decoding audio in the browser and recording the microphone.
import { pcm16, wavOfParts } from './wav.js';

export const UNDECODABLE = 'The browser cannot decode this file as audio. Give a WAVE, MP3, AAC, FLAC or Ogg file.';
export const REFUSED = 'The browser was not allowed to use the microphone.';

export function mono(buffer) {
  const out = new Float32Array(buffer.length);
  for (let c = 0; c < buffer.numberOfChannels; ++c) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < out.length; ++i) out[i] += data[i];
  }
  if (buffer.numberOfChannels > 1) for (let i = 0; i < out.length; ++i) out[i] /= buffer.numberOfChannels;
  return out;
}

// One channel of floats at rate; the offline context resamples while it decodes.
export async function decode(bytes, rate) {
  const context = new OfflineAudioContext(1, 1, rate);
  let buffer;
  try {
    buffer = await context.decodeAudioData(bytes instanceof ArrayBuffer ? bytes : bytes.slice().buffer);
  } catch {
    // Shown at the audio input, like the server's refusals of the file.
    throw Object.assign(new Error(UNDECODABLE), { param: 'file' });
  }
  return mono(buffer);
}

export function microphoneMessage(error) {
  return error?.name === 'NotAllowedError' || error?.name === 'SecurityError' ? REFUSED : error?.message ?? String(error);
}

export class Recorder {
  constructor(rate = null) {
    this.wanted = rate;
    this.stream = null;
    this.context = null;
    this.blocks = [];
  }

  get rate() {
    return this.context?.sampleRate ?? this.wanted;
  }

  async start() {
    // Speech is recorded as it is said, without the browser's processing.
    this.stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    try {
      this.context = this.wanted ? new AudioContext({ sampleRate: this.wanted }) : new AudioContext();
      await this.context.audioWorklet.addModule('/page/recorder-worklet.js');
      const source = this.context.createMediaStreamSource(this.stream);
      const node = new AudioWorkletNode(this.context, 'recorder');
      node.port.onmessage = (event) => this.blocks.push(event.data);
      source.connect(node);
      // Some browsers run no node that leads nowhere; the worklet writes silence.
      node.connect(this.context.destination);
      await this.context.resume();
    } catch (error) {
      this.#release();
      throw error;
    }
  }

  take() {
    let count = 0;
    for (const b of this.blocks) count += b.length;
    const out = new Float32Array(count);
    let at = 0;
    for (const b of this.blocks) {
      out.set(b, at);
      at += b.length;
    }
    this.blocks = [];
    return out;
  }

  stop() {
    const rest = this.take();
    this.#release();
    return rest;
  }

  #release() {
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    if (this.context && this.context.state !== 'closed') this.context.close().catch(() => {});
  }
}

// Recorded samples as 16-bit PCM in blobs of 10 s, which the browser may keep on disk.
export class RecordingFile {
  constructor(rate) {
    this.rate = rate;
    this.blobs = [];
    this.part = new Uint8Array(2 * 10 * rate);
    this.size = 10 * rate;
    this.filled = 0;
    this.count = 0;
  }

  get seconds() {
    return this.count / this.rate;
  }

  append(samples) {
    let at = 0;
    while (at < samples.length) {
      const take = Math.min(samples.length - at, this.size - this.filled);
      this.part.set(pcm16(samples.subarray(at, at + take)), 2 * this.filled);
      this.filled += take;
      this.count += take;
      at += take;
      if (this.filled === this.size) {
        this.blobs.push(new Blob([this.part.slice()]));
        this.filled = 0;
      }
    }
  }

  blob() {
    const parts = [...this.blobs];
    if (this.filled > 0) parts.push(new Blob([this.part.slice(0, 2 * this.filled)]));
    return wavOfParts(parts, this.count, this.rate);
  }
}
