// The Transcribe panel: audio sent in pieces the server takes, and their joined text.
import * as api from './api.js';
import { AudioInput } from './audio-input.js';
import { OptionForm } from './options.js';
import { lengthText, Transcript } from './pieces.js';
import { TranscriptView } from './transcript.js';
import { wavFile } from './wav.js';

export const PIECE_BYTES = 24000000;
const WHOLE_SECONDS = 60;
const FIELDS = ['language', 'prompt', 'decoding'];

export class TranscribePanel {
  constructor(panel) {
    this.panel = panel;
    this.held = null;
    this.detection = null;
    this.form = null;
    this.running = null;
    const q = (s) => panel.querySelector(s);
    this.hint = q('.regions-hint');
    this.optionsSlot = q('.options');
    this.button = q('.transcribe-button');
    this.stopButton = q('.stop-button');
    this.status = q('.status');
    this.formError = q('.form-error');
    this.input = new AudioInput(q('.input-slot'), () => this.#state());
    this.card = new TranscriptView(q('.transcript-slot'));
    q('.transcribe-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.transcribe();
    });
    this.stopButton.addEventListener('click', () => this.running?.abort());
    this.showDetection(null);
    this.show(null);
  }

  show(held) {
    this.held = held;
    const before = this.form?.state();
    this.form = held ? new OptionForm(this.optionsSlot, held, FIELDS) : null;
    if (!held) this.optionsSlot.replaceChildren();
    this.form?.restore(before);
    this.#state();
  }

  showDetection(held) {
    this.detection = held;
    this.hint.textContent = held
      ? 'The audio is transcribed a region at a time, where someone speaks.'
      : 'Without one, audio up to 60 s is transcribed whole; longer audio needs one, such as silero-vad.';
  }

  use(blob, label) {
    this.input.use(blob, label);
  }

  #state() {
    const ready = this.held !== null && this.input.given !== null && !this.running && !this.input.recording;
    this.button.disabled = !ready;
    this.button.title = this.held === null ? 'Choose a model first' : this.input.given === null ? 'Give the audio first' : '';
  }

  #showError(error) {
    if (error.param === 'file') this.input.fail(error.message);
    else if (!(error.param && this.form?.showError(error.param, error.message))) {
      this.formError.textContent = error.message;
      this.formError.hidden = false;
    }
  }

  async transcribe() {
    if (this.running || !this.held || !this.input.given) return;
    const abort = new AbortController();
    this.running = abort;
    this.formError.hidden = true;
    this.input.clearError();
    this.form.clearErrors();
    this.button.hidden = true;
    this.stopButton.hidden = false;
    this.#state();
    // Fixed for this run: a detection model loaded later does not change it.
    const regions = this.detection !== null;
    const fields = { ...this.form.values() };
    if (regions) fields.chunking_strategy = 'auto';
    const model = this.held.model?.name ?? this.held.name ?? '';
    const rate = this.held.model?.sample_rate ?? 16000;
    const began = performance.now();
    const transcript = new Transcript();
    this.status.textContent = 'Preparing the audio';
    try {
      let first = true;
      for await (const piece of this.input.pieces(rate, PIECE_BYTES)) {
        if (abort.signal.aborted) break;
        if (!regions && piece.total > WHOLE_SECONDS) {
          throw new api.ServerError('This audio is ' + lengthText(piece.total) + ' long. Without a detection model, ' +
            'audio up to 60 s is transcribed whole; choose one, such as silero-vad, to transcribe longer audio by the ' +
            'regions where someone speaks.', 400);
        }
        this.status.textContent = first ? 'Transcribing'
          : 'Transcribing, ' + lengthText(piece.start) + ' of ' + lengthText(piece.total) + ' done';
        if (first) this.card.render(transcript, model, { done: false });
        first = false;
        const { result, stop } = await api.transcribe(wavFile(piece.samples, piece.rate), fields, abort.signal);
        transcript.add(result, stop, piece.start);
        this.card.render(transcript, model, { done: false });
      }
      if (!abort.signal.aborted) {
        this.card.render(transcript, model, { done: true, took: (performance.now() - began) / 1000 });
      }
    } catch (error) {
      if (!api.isAbort(error) && !abort.signal.aborted) this.#showError(error);
    } finally {
      this.running = null;
      this.status.textContent = '';
      this.button.hidden = false;
      this.stopButton.hidden = true;
      this.#state();
    }
  }
}
