// The audio input box: a file dropped or chosen, a recording, or audio handed over.
import { decode, microphoneMessage, Recorder, RecordingFile } from './audio.js';
import { PieceCutter } from './pieces.js';
import { floats, pcmLayout, wavFile } from './wav.js';

const SLICE_SECONDS = 10;

export class AudioInput {
  constructor(slot, changed) {
    this.changed = changed;
    this.given = null;
    this.label = '';
    this.layout = null;
    this.recorder = null;
    this.file = null;
    this.ticker = null;
    this.preview = null;
    this.element = document.getElementById('audio-input-template').content.firstElementChild.cloneNode(true);
    slot.append(this.element);
    const q = (s) => this.element.querySelector(s);
    this.dropText = q('.drop-text');
    this.givenBox = q('.given');
    this.player = q('.preview');
    this.labelText = q('.given-label');
    this.recordingBox = q('.recording');
    this.recordingText = q('.recording-text');
    this.choose = q('.choose-button');
    this.record = q('.record-button');
    this.remove = q('.remove-button');
    this.input = q('.file-input');
    this.error = q('.error');
    this.choose.addEventListener('click', () => this.input.click());
    this.input.addEventListener('change', () => {
      const file = this.input.files[0];
      if (file) this.use(file, file.name);
      this.input.value = '';
    });
    this.record.addEventListener('click', () => (this.recorder ? this.#stopRecording() : this.#startRecording()));
    this.remove.addEventListener('click', () => this.use(null, ''));
    this.element.addEventListener('dragover', (event) => {
      event.preventDefault();
      this.element.classList.add('over');
    });
    this.element.addEventListener('dragleave', () => this.element.classList.remove('over'));
    this.element.addEventListener('drop', (event) => {
      event.preventDefault();
      this.element.classList.remove('over');
      const file = event.dataTransfer?.files?.[0];
      if (file) this.use(file, file.name);
    });
    this.player.addEventListener('loadedmetadata', () => {
      if (Number.isFinite(this.player.duration)) {
        this.labelText.textContent = this.label + ', ' + this.player.duration.toFixed(1) + ' s';
      }
    });
    this.#render();
  }

  get recording() {
    return this.recorder !== null;
  }

  use(blob, label, layout = null) {
    this.given = blob;
    this.label = label;
    this.layout = layout;
    this.clearError();
    if (this.preview) URL.revokeObjectURL(this.preview);
    this.preview = blob ? URL.createObjectURL(blob) : null;
    this.#render();
    this.changed();
  }

  fail(message) {
    this.error.textContent = message;
    this.error.hidden = false;
  }

  clearError() {
    this.error.hidden = true;
    this.error.textContent = '';
  }

  #render() {
    const has = this.given !== null;
    this.dropText.hidden = has || this.recording;
    this.givenBox.hidden = !has || this.recording;
    this.recordingBox.hidden = !this.recording;
    this.labelText.textContent = this.label;
    if (has) this.player.src = this.preview;
    else this.player.removeAttribute('src');
    this.choose.textContent = has ? 'Another file' : 'Choose a file';
    this.record.textContent = this.recording ? 'Stop recording' : 'Record';
    this.remove.hidden = !has || this.recording;
    this.choose.disabled = this.recording;
  }

  async #startRecording() {
    this.clearError();
    const recorder = new Recorder(null);
    this.recorder = recorder;
    this.#render();
    this.changed();
    try {
      await recorder.start();
    } catch (error) {
      this.recorder = null;
      this.#render();
      this.changed();
      this.fail(microphoneMessage(error));
      return;
    }
    this.file = new RecordingFile(recorder.rate);
    const tick = () => {
      this.file.append(recorder.take());
      this.recordingText.textContent = 'Recording, ' + this.file.seconds.toFixed(1) + ' s';
    };
    tick();
    this.ticker = setInterval(tick, 200);
  }

  #stopRecording() {
    const recorder = this.recorder;
    clearInterval(this.ticker);
    this.ticker = null;
    this.recorder = null;
    if (!this.file) {
      this.#render();
      return;
    }
    this.file.append(recorder.stop());
    const file = this.file;
    this.file = null;
    // Known already, so a recording is never parsed again.
    this.use(file.blob(), 'Recording', { rate: file.rate, channels: 1, offset: 44, count: file.count });
  }

  async #bytes(blob) {
    return new Uint8Array(await blob.arrayBuffer());
  }

  async wav(rate) {
    const given = this.given;
    const samples = await decode(await this.#bytes(given), rate);
    return wavFile(samples, rate);
  }

  // The audio given when the call began, in pieces of at most maximum bytes of 16-bit samples.
  async *pieces(rate, maximum) {
    const given = this.given;
    const layout = this.layout ?? (await pcmLayout(given));
    if (layout) {
      const total = layout.count / layout.rate;
      const cutter = new PieceCutter(layout.rate, maximum / 2 / layout.rate);
      const frame = 2 * layout.channels;
      const step = SLICE_SECONDS * layout.rate;
      for (let f = 0; f < layout.count; f += step) {
        const n = Math.min(step, layout.count - f);
        const at = layout.offset + f * frame;
        const bytes = await this.#bytes(given.slice(at, at + n * frame));
        for (const p of cutter.push(floats(bytes, layout.channels))) yield { ...p, rate: layout.rate, total };
      }
      const last = cutter.finish();
      if (last) yield { ...last, rate: layout.rate, total };
      return;
    }
    const samples = await decode(await this.#bytes(given), rate);
    const total = samples.length / rate;
    const cutter = new PieceCutter(rate, maximum / 2 / rate);
    for (let at = 0; at < samples.length; at += rate) {
      for (const p of cutter.push(samples.subarray(at, at + rate))) yield { ...p, rate, total };
    }
    const last = cutter.finish();
    if (last) yield { ...last, rate, total };
  }
}
