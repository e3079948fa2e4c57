// The Live panel: the microphone transcribed while the user speaks.
import { isAbort } from './api.js';
import { microphoneMessage, Recorder } from './audio.js';
import { RATE, RealtimeTranscription } from './live-realtime.js';
import { OptionForm } from './options.js';
import { lengthText } from './pieces.js';
import { TranscriptView } from './transcript.js';

const KEY = 'Vosquet live settings';
const FIELDS = ['language', 'prompt'];
const TICK = 100;

// The pause's default and range: 500 ms in 100 to 2000, widened to take the server's default.
export function pauseRange(detection) {
  const server = detection?.defaults?.min_silence_duration_ms;
  const value = typeof server === 'number' ? server : 500;
  return { value, low: Math.min(100, value), high: Math.max(2000, value) };
}

export function storedPause(text, range) {
  let stored = null;
  try {
    stored = JSON.parse(text)?.silence;
  } catch {
    stored = null;
  }
  if (typeof stored !== 'number' || !Number.isFinite(stored)) return null;
  return Math.min(range.high, Math.max(range.low, stored));
}

function readSettings() {
  try {
    return localStorage.getItem(KEY);
  } catch {
    return null;
  }
}

function writeSettings(silence) {
  try {
    localStorage.setItem(KEY, JSON.stringify({ silence }));
  } catch {
    // Storage the browser refuses is skipped.
  }
}

export class LivePanel {
  constructor(panel, busy) {
    this.panel = panel;
    this.busy = busy;
    this.held = null;
    this.detection = null;
    this.form = null;
    this.run = null;
    this.phase = 'idle';
    const q = (s) => panel.querySelector(s);
    this.optionsSlot = q('.options');
    this.pause = q('#live-pause');
    this.pauseBox = q('[data-field="silence_duration_ms"]');
    this.pauseDetails = q('.pause-details');
    this.button = q('.live-button');
    this.buttonLabel = q('.live-button .label');
    this.dot = q('.rec-dot');
    this.status = q('.status');
    this.formError = q('.form-error');
    this.pauseError = document.createElement('p');
    this.pauseError.className = 'error';
    this.pauseError.hidden = true;
    this.pauseBox.append(this.pauseError);
    this.card = new TranscriptView(q('.transcript-slot'));
    this.userPause = false;
    this.#pauseField();
    this.pause.addEventListener('change', () => {
      const v = Number(this.pause.value);
      if (this.pause.value !== '' && Number.isFinite(v)) {
        this.userPause = true;
        writeSettings(v);
      }
    });
    q('.live-form').addEventListener('submit', (event) => {
      event.preventDefault();
      if (this.phase === 'running') this.stop();
      else if (this.phase === 'idle') this.start();
    });
    this.#state();
  }

  #pauseField() {
    const range = pauseRange(this.detection);
    this.pause.min = String(range.low);
    this.pause.max = String(range.high);
    const stored = storedPause(readSettings(), range);
    this.pause.value = String(stored ?? range.value);
    if (stored !== null) this.userPause = true;
  }

  #silence() {
    const range = pauseRange(this.detection);
    const v = Number(this.pause.value);
    if (this.pause.value === '' || !Number.isFinite(v)) return range.value;
    return Math.min(range.high, Math.max(range.low, v));
  }

  show(held) {
    const changed = JSON.stringify(held) !== JSON.stringify(this.held);
    this.held = held;
    const before = this.form?.state();
    this.form = held ? new OptionForm(this.optionsSlot, held, FIELDS) : null;
    if (!held) this.optionsSlot.replaceChildren();
    this.form?.restore(before);
    if (changed) this.#endRun();
    this.#state();
  }

  showDetection(held) {
    const changed = JSON.stringify(held) !== JSON.stringify(this.detection);
    this.detection = held;
    if (!this.userPause) this.#pauseField();
    else {
      const range = pauseRange(held);
      this.pause.min = String(range.low);
      this.pause.max = String(range.high);
    }
    if (changed) this.#endRun();
    this.#state();
  }

  #state() {
    const ready = this.held !== null && this.detection !== null;
    const running = this.phase === 'running';
    this.button.disabled = running ? false : !ready || this.phase !== 'idle';
    this.button.title = this.held === null ? 'Choose a model first'
      : this.detection === null ? 'Choose a detection model first' : '';
    this.buttonLabel.textContent = running ? 'Stop' : 'Start';
    this.dot.hidden = !running;
  }

  #showError(error) {
    const param = typeof error.param === 'string' ? error.param.split('.').pop() : null;
    if (param === 'silence_duration_ms') {
      this.pauseError.textContent = error.message;
      this.pauseError.hidden = false;
      this.pauseDetails.open = true;
      this.pause.focus();
    } else if (!(param && this.form?.showError(param, error.message))) {
      this.formError.textContent = error.message;
      this.formError.hidden = false;
    }
  }

  #clearErrors() {
    this.formError.hidden = true;
    this.pauseError.hidden = true;
    this.form?.clearErrors();
  }

  // A change of model ends the run without its last words.
  #endRun() {
    if (!this.run) return;
    const run = this.run;
    this.run = null;
    clearInterval(run.ticker);
    run.recorder.stop();
    run.session.abort();
    this.phase = 'idle';
    this.status.textContent = '';
    this.busy(false);
  }

  async start() {
    this.#clearErrors();
    this.phase = 'starting';
    this.#state();
    const model = this.held.model?.name ?? this.held.name;
    const recorder = new Recorder(RATE);
    let run = null;
    const session = new RealtimeTranscription(
      (transcript, provisional) => {
        if (this.run === run) this.card.render(transcript, model, { provisional, done: false, live: true });
      },
      (error) => {
        if (this.run === run) this.#failed(error);
      });
    const [mic, opened] = await Promise.allSettled([
      recorder.start(),
      session.open(model, this.form.values(), this.#silence()),
    ]);
    if (mic.status === 'rejected' || opened.status === 'rejected') {
      recorder.stop();
      session.abort();
      this.phase = 'idle';
      this.#state();
      if (mic.status === 'rejected') this.#showError({ message: microphoneMessage(mic.reason), param: null });
      else this.#showError(opened.reason);
      return;
    }
    run = { recorder, session, model, ticker: null };
    this.run = run;
    this.phase = 'running';
    this.busy(true);
    this.card.render(session.transcript, model, { done: false, live: true });
    run.ticker = setInterval(() => {
      session.push(recorder.take());
      this.status.textContent = 'Listening, ' + lengthText(session.seconds);
    }, TICK);
    this.#state();
  }

  #failed(error) {
    const run = this.run;
    if (!run) return;
    this.run = null;
    clearInterval(run.ticker);
    run.recorder.stop();
    this.phase = 'idle';
    this.status.textContent = '';
    this.busy(false);
    this.#state();
    this.#showError(error);
  }

  async stop() {
    const run = this.run;
    if (!run) return;
    clearInterval(run.ticker);
    run.session.push(run.recorder.stop());
    this.phase = 'finishing';
    this.#state();
    this.status.textContent = 'Transcribing the last words';
    try {
      const transcript = await run.session.finish();
      if (this.run === run) this.card.render(transcript, run.model, { done: true, live: true });
    } catch (error) {
      if (this.run === run && !isAbort(error)) this.#showError(error);
    } finally {
      if (this.run === run) {
        this.run = null;
        this.phase = 'idle';
        this.status.textContent = '';
        this.busy(false);
        this.#state();
      }
    }
  }
}
