// Plays speech while it arrives, and afterwards from any position.
import { wavFile } from './wav.js';

const LEAD = 0.08;

export class Player {
  constructor() {
    this.context = null;
    this.rate = 24000;
    this.chunks = [];
    this.count = 0;
    this.sources = new Set();
    this.zero = null;
    this.end = 0;
    this.paused = 0;
    this.whole = null;
    this.live = false;
    this.onchange = () => {};
  }

  get playing() {
    return this.zero !== null;
  }

  get duration() {
    return this.count / this.rate;
  }

  get position() {
    if (this.zero === null) return this.paused;
    return Math.min(this.duration, Math.max(0, this.context.currentTime - this.zero));
  }

  #context() {
    this.context ??= new AudioContext();
    if (this.context.state === 'suspended') this.context.resume().catch(() => {});
    return this.context;
  }

  #stopSources() {
    const was = this.playing;
    for (const s of this.sources) {
      s.onended = null;
      try {
        s.stop();
      } catch {
        // Not started yet.
      }
    }
    this.sources.clear();
    this.zero = null;
    if (was) this.onchange();
  }

  begin(rate) {
    this.#stopSources();
    this.#context();
    this.rate = rate;
    this.chunks = [];
    this.count = 0;
    this.end = 0;
    this.paused = 0;
    this.whole = null;
    this.live = true;
  }

  #buffer(samples) {
    const buffer = this.context.createBuffer(1, Math.max(1, samples.length), this.rate);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < samples.length; ++i) data[i] = samples[i] / 32768;
    return buffer;
  }

  #source(buffer, at, offset = 0) {
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.context.destination);
    source.onended = () => {
      this.sources.delete(source);
      if (this.sources.size === 0 && this.zero !== null) {
        this.zero = null;
        this.paused = this.duration;
        this.onchange();
      }
    };
    this.sources.add(source);
    source.start(at, offset);
  }

  push(samples) {
    const startSample = this.count;
    this.chunks.push(samples);
    this.count += samples.length;
    this.whole = null;
    if (!this.live) return;
    const context = this.#context();
    const now = context.currentTime;
    // Gapless while chunks come faster than they play; a late chunk starts a short lead ahead.
    const at = Math.max(this.zero === null ? 0 : this.end, now + LEAD);
    const started = this.zero === null;
    if (started) this.zero = at - startSample / this.rate;
    this.#source(this.#buffer(samples), at);
    this.end = at + samples.length / this.rate;
    if (started) this.onchange();
  }

  pause() {
    this.paused = this.position;
    this.live = false;
    this.#stopSources();
  }

  play(offset) {
    if (this.count === 0) return;
    let from = offset ?? this.paused;
    if (offset === undefined && from >= this.duration) from = 0;
    from = Math.min(Math.max(0, from), this.duration);
    this.live = false;
    this.#stopSources();
    const context = this.#context();
    if (this.whole === null) {
      const all = new Int16Array(this.count);
      let at = 0;
      for (const c of this.chunks) {
        all.set(c, at);
        at += c.length;
      }
      this.whole = this.#buffer(all);
    }
    const at = context.currentTime + 0.01;
    this.zero = at - from;
    this.#source(this.whole, at, from);
    this.onchange();
  }

  seek(offset) {
    if (this.playing) this.play(offset);
    else this.paused = Math.min(Math.max(0, offset), this.duration);
  }

  wav() {
    if (this.count === 0) return null;
    const all = new Int16Array(this.count);
    let at = 0;
    for (const c of this.chunks) {
      all.set(c, at);
      at += c.length;
    }
    return wavFile(all, this.rate);
  }
}
