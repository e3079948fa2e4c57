// The speech's waveform, with a slider over it for the position.

function color(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export class Waveform {
  constructor(canvas, slider, onseek) {
    this.canvas = canvas;
    this.slider = slider;
    this.chunks = [];
    this.duration = 0;
    this.position = 0;
    this.peaks = [];
    this.measured = { count: -1, bars: -1 };
    slider.addEventListener('input', () => onseek(Number(slider.value) * this.duration));
    new ResizeObserver(() => this.draw()).observe(canvas);
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => this.draw());
  }

  update(chunks, duration, position) {
    this.chunks = chunks;
    this.duration = duration;
    this.position = position;
    const fraction = duration > 0 ? position / duration : 0;
    if (document.activeElement !== this.slider) this.slider.value = String(fraction);
    this.slider.setAttribute('aria-valuetext', position.toFixed(1) + ' of ' + duration.toFixed(1) + ' seconds');
    this.draw();
  }

  #measure(count, bars) {
    if (this.measured.count === count && this.measured.bars === bars) return;
    this.measured = { count, bars };
    this.peaks = new Array(bars).fill(0);
    if (count === 0 || bars === 0) return;
    let index = 0;
    for (const chunk of this.chunks) {
      for (let i = 0; i < chunk.length; ++i, ++index) {
        const bar = Math.min(bars - 1, Math.floor((index * bars) / count));
        const v = Math.abs(chunk[i]);
        if (v > this.peaks[bar]) this.peaks[bar] = v;
      }
    }
  }

  draw() {
    const ratio = window.devicePixelRatio || 1;
    const width = this.canvas.clientWidth;
    const height = this.canvas.clientHeight;
    if (width === 0 || height === 0) return;
    this.canvas.width = Math.round(width * ratio);
    this.canvas.height = Math.round(height * ratio);
    const g = this.canvas.getContext('2d');
    g.clearRect(0, 0, this.canvas.width, this.canvas.height);
    const bars = Math.floor(width / 4);
    let count = 0;
    for (const c of this.chunks) count += c.length;
    this.#measure(count, bars);
    const loudest = Math.max(...this.peaks, 0);
    const played = this.duration > 0 ? this.position / this.duration : 0;
    const accent = color('--accent');
    const wave = color('--wave');
    const h = this.canvas.height;
    for (let b = 0; b < bars; ++b) {
      const share = loudest > 0 ? Math.sqrt(this.peaks[b] / loudest) : 0;
      const bar = Math.max(ratio, share * h);
      g.fillStyle = b / bars < played ? accent : wave;
      g.fillRect(b * 4 * ratio, (h - bar) / 2, 3 * ratio, bar);
    }
  }
}
