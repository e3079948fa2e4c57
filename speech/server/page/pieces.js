// Cutting long audio into pieces the server takes, and joining their texts.

export class PieceCutter {
  constructor(rate, maximumSeconds) {
    this.rate = rate;
    this.capacity = Math.max(1, Math.round(maximumSeconds * rate));
    this.buffer = new Float32Array(this.capacity);
    this.pending = 0;
    this.window = Math.min(Math.round(8 * rate), Math.floor(this.capacity / 2));
    this.frame = Math.max(1, Math.round(0.1 * rate));
    this.start = 0;
  }

  get pendingSeconds() {
    return this.pending / this.rate;
  }

  push(samples) {
    const pieces = [];
    let at = 0;
    while (at < samples.length) {
      const take = Math.min(samples.length - at, this.capacity - this.pending);
      this.buffer.set(samples.subarray(at, at + take), this.pending);
      this.pending += take;
      at += take;
      if (this.pending === this.capacity) pieces.push(this.#cut());
    }
    return pieces;
  }

  finish() {
    if (this.pending === 0) return null;
    const piece = { samples: this.buffer.slice(0, this.pending), start: this.start / this.rate };
    this.start += this.pending;
    this.pending = 0;
    return piece;
  }

  // At the middle of the quietest frame in the window at the buffer's end, so that a word
  // is not cut in two.
  #cut() {
    let cut = this.capacity;
    let least = Infinity;
    for (let f = this.capacity - this.window; f + this.frame <= this.capacity; f += this.frame) {
      let energy = 0;
      for (let i = f; i < f + this.frame; ++i) energy += this.buffer[i] * this.buffer[i];
      if (energy < least) {
        least = energy;
        cut = f + Math.floor(this.frame / 2);
      }
    }
    const piece = { samples: this.buffer.slice(0, cut), start: this.start / this.rate };
    this.buffer.copyWithin(0, cut, this.capacity);
    this.pending = this.capacity - cut;
    this.start += cut;
    return piece;
  }
}

const closeSet = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\u3000-\u303f\uff00-\uffef]/u;

function tight(ch) {
  return ch !== undefined && closeSet.test(ch);
}

// Two texts as one: a space between them unless either side is empty or white space, or
// written in a script that puts no spaces between words.
export function join(a, b) {
  if (a === '' || b === '') return a + b;
  const last = [...a.slice(-2)].pop();
  const first = String.fromCodePoint(b.codePointAt(0));
  if (/\s/u.test(last) || /\s/u.test(first) || tight(last) || tight(first)) return a + b;
  return a + ' ' + b;
}

// The joined result of one audio's pieces.
export class Transcript {
  constructor() {
    this.text = '';
    this.segments = [];
    this.languages = [];
    this.seconds = 0;
    this.stop = 'complete';
  }

  add(result, stop, start) {
    this.text = join(this.text, result.text ?? '');
    for (const s of result.segments ?? []) {
      this.segments.push({ start: s.start + start, end: s.end + start, text: s.text });
    }
    addLanguages(this.languages, result.language);
    this.seconds = start + (result.duration ?? 0);
    if (stop === 'model_limit') this.stop = 'model_limit';
  }
}

export function addLanguages(list, text) {
  if (typeof text !== 'string' || text === '') return;
  for (const part of text.split(',')) {
    const code = part.trim();
    if (code !== '' && list[list.length - 1] !== code) list.push(code);
  }
}

// Lengths as the page shows them: "12.3 s", "4:05", "1:02:03".
export function lengthText(seconds) {
  if (seconds < 60) return seconds.toFixed(1) + ' s';
  const whole = Math.floor(seconds);
  const two = (n) => String(n).padStart(2, '0');
  if (whole < 3600) return Math.floor(whole / 60) + ':' + two(whole % 60);
  return Math.floor(whole / 3600) + ':' + two(Math.floor(whole / 60) % 60) + ':' + two(whole % 60);
}
