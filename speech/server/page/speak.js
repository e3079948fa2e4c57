// The Speak panel: speech streamed and played as it comes, its waveform, and the voice maker.
import * as api from './api.js';
import { AudioInput } from './audio-input.js';
import { scriptLanguage } from './languages.js';
import { OptionForm } from './options.js';
import { Player } from './player.js';
import { Waveform } from './waveform.js';
import { save } from './wav.js';

export function clock(seconds) {
  const whole = Math.floor(seconds);
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

function showText(element, text) {
  element.textContent = text;
  element.hidden = text === '';
}

export class SpeakPanel {
  constructor(panel, transcribe) {
    this.panel = panel;
    this.transcribe = transcribe;
    this.held = null;
    this.form = null;
    this.running = null;
    this.modelName = '';
    const q = (s) => panel.querySelector(s);
    this.formBox = q('.speak-form');
    this.text = q('#speak-text');
    this.textBox = q('[data-field="input"]');
    this.textError = document.createElement('p');
    this.textError.className = 'error';
    this.textError.setAttribute('role', 'alert');
    this.textError.hidden = true;
    this.textBox.append(this.textError);
    this.optionsSlot = q('.options');
    this.speakButton = q('.speak-button');
    this.stopButton = q('.stop-button');
    this.status = q('.speak-form .status');
    this.formError = q('.speak-form .form-error');
    this.result = q('.result');
    this.playButton = q('.play-button');
    this.timeText = q('.time');
    this.saveButton = q('.save-button');
    this.handButton = q('.handover-button');
    this.meta = q('.result .meta');
    this.maker = q('.voice-maker');
    this.voiceName = q('#voice-name');
    this.addButton = q('.add-voice-button');
    this.makerStatus = q('.voice-maker .status');
    this.makerError = q('.voice-maker .error');
    this.player = new Player();
    this.wave = new Waveform(q('.wave-canvas'), q('.wave-slider'), (s) => {
      this.player.seek(s);
      this.#paint();
    });
    this.player.onchange = () => {
      this.#label();
      this.#animate();
    };
    this.input = new AudioInput(q('.voice-maker .input-slot'), () => {});

    this.formBox.addEventListener('submit', (event) => {
      event.preventDefault();
      this.speak();
    });
    this.text.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        this.speak();
      }
    });
    this.text.addEventListener('input', () => {
      this.textError.hidden = true;
      this.text.removeAttribute('aria-invalid');
      this.form?.suggestVoice(scriptLanguage(this.text.value));
    });
    this.stopButton.addEventListener('click', () => {
      this.running?.abort();
      this.player.pause();
    });
    this.playButton.addEventListener('click', () => {
      if (this.player.playing) this.player.pause();
      else this.player.play();
      this.#label();
      this.#paint();
    });
    this.saveButton.addEventListener('click', () => {
      const wave = this.player.wav();
      if (wave) save(wave, 'speech.wav');
    });
    this.handButton.addEventListener('click', () => {
      const wave = this.player.wav();
      if (wave) this.transcribe(wave, 'Speech of ' + this.modelName);
    });
    this.addButton.addEventListener('click', () => this.addVoice());
    this.voiceName.addEventListener('input', () => this.voiceName.removeAttribute('aria-invalid'));
  }

  show(held) {
    this.held = held;
    if (!held) {
      this.formBox.hidden = true;
      this.result.hidden = true;
      this.maker.hidden = true;
      this.form = null;
      return;
    }
    const before = this.form?.state();
    this.form = new OptionForm(this.optionsSlot, held);
    this.form.restore(before);
    this.formBox.hidden = false;
    this.form.suggestVoice(scriptLanguage(this.text.value));
    const recordings = held.model?.voice_recordings === true;
    this.maker.hidden = !recordings;
    // Such a model has nothing to speak with until a voice is made.
    if (recordings && (held.model.voices ?? []).length === 0) this.maker.open = true;
  }

  #clearErrors() {
    showText(this.formError, '');
    this.textError.hidden = true;
    this.text.removeAttribute('aria-invalid');
    this.form?.clearErrors();
  }

  #showError(error) {
    if (error.param === 'input') {
      this.textError.textContent = error.message;
      this.textError.hidden = false;
      this.text.setAttribute('aria-invalid', 'true');
      this.text.focus();
    } else if (!(error.param && this.form?.showError(error.param, error.message))) {
      showText(this.formError, error.message);
    }
  }

  #label() {
    const playing = this.player.playing;
    this.playButton.textContent = playing ? 'Pause' : 'Play';
    this.playButton.setAttribute('aria-label', playing ? 'Pause' : 'Play');
  }

  #paint() {
    const position = this.player.position;
    const duration = this.player.duration;
    this.timeText.textContent = clock(position) + ' / ' + clock(duration);
    this.wave.update(this.player.chunks, duration, position);
  }

  #animate() {
    if (this.frame) return;
    const step = () => {
      this.#paint();
      if (this.player.playing || this.running) this.frame = requestAnimationFrame(step);
      else this.frame = null;
    };
    this.frame = requestAnimationFrame(step);
  }

  #controls(enabled) {
    for (const b of [this.playButton, this.saveButton, this.handButton]) b.disabled = !enabled;
    this.panel.querySelector('.wave-slider').disabled = !enabled;
  }

  async speak() {
    if (this.running || !this.held) return;
    this.#clearErrors();
    if (this.text.value.trim() === '') {
      this.#showError({ param: 'input', message: 'Write the text to speak.' });
      return;
    }
    const abort = new AbortController();
    this.running = abort;
    this.speakButton.hidden = true;
    this.stopButton.hidden = false;
    this.result.hidden = true;
    this.status.textContent = 'Starting';
    const began = performance.now();
    this.modelName = this.held.model?.name ?? this.held.name ?? '';
    let first = null;
    let done = null;
    try {
      for await (const event of api.speak({ input: this.text.value, ...this.form.values() }, abort.signal)) {
        if (event.type === 'start') {
          this.player.begin(event.rate);
        } else if (event.type === 'audio') {
          if (first === null) {
            first = performance.now();
            this.result.hidden = false;
            this.#controls(false);
          }
          this.player.push(event.samples);
          this.status.textContent = 'Speaking';
          this.#animate();
        } else if (event.type === 'done') {
          done = event;
        }
      }
    } catch (error) {
      if (!api.isAbort(error) && !abort.signal.aborted) this.#showError(error);
    } finally {
      this.running = null;
      this.speakButton.hidden = false;
      this.stopButton.hidden = true;
      this.status.textContent = '';
      if (first !== null) {
        const parts = [this.modelName, 'time to first audio ' + ((first - began) / 1000).toFixed(2) + ' s',
          'made in ' + ((performance.now() - began) / 1000).toFixed(2) + ' s'];
        if (done) {
          parts.push('seed ' + done.seed);
          if (done.stop === 'max_seconds') parts.push('stopped at max seconds');
          else if (done.stop === 'model_limit') parts.push('stopped at the longest speech the model makes');
        } else {
          parts.push('stopped before its end');
        }
        this.meta.textContent = parts.filter((p) => p !== '').join(' · ');
        this.#controls(true);
        this.#paint();
      }
    }
  }

  async addVoice() {
    showText(this.makerError, '');
    this.input.clearError();
    if (!this.input.given) {
      showText(this.makerError, 'Drop, choose or record a recording of the voice first.');
      return;
    }
    const name = this.voiceName.value.trim();
    if (name === '') {
      this.voiceName.setAttribute('aria-invalid', 'true');
      this.voiceName.focus();
      showText(this.makerError, 'Name the voice, so that you can choose it.');
      return;
    }
    this.addButton.disabled = true;
    this.makerStatus.textContent = 'Making the voice';
    try {
      const wave = await this.input.wav(this.held.model.sample_rate);
      const held = await api.addVoice(name, wave);
      this.show(held);
      this.form?.choose('voice', name);
      this.makerStatus.textContent = 'Added ' + name + ', chosen above.';
      this.voiceName.value = '';
    } catch (error) {
      this.makerStatus.textContent = '';
      if (error.param === 'file') this.input.fail(error.message);
      else showText(this.makerError, error.message);
    } finally {
      this.addButton.disabled = false;
    }
  }
}
