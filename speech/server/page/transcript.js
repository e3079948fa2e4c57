// The transcript card.
import { languageName } from './languages.js';
import { join, lengthText } from './pieces.js';

export class TranscriptView {
  constructor(slot) {
    this.element = document.getElementById('transcript-template').content.firstElementChild.cloneNode(true);
    slot.append(this.element);
    const q = (s) => this.element.querySelector(s);
    this.finalText = q('.final-text');
    this.provisional = q('.provisional');
    this.meta = q('.transcript-meta');
    this.copy = q('.copy-button');
    this.segments = q('.segments');
    this.segmentsHead = q('.segments summary');
    this.rows = q('.segments tbody');
    this.text = '';
    this.reset = null;
    this.copy.addEventListener('click', () => this.#copy());
  }

  hide() {
    this.element.hidden = true;
  }

  async #copy() {
    clearTimeout(this.reset);
    try {
      await navigator.clipboard.writeText(this.text);
      this.copy.textContent = 'Copied';
    } catch {
      const range = document.createRange();
      range.selectNodeContents(this.finalText);
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      this.copy.textContent = 'Selected; copy it';
    }
    this.reset = setTimeout(() => { this.copy.textContent = 'Copy'; }, 2000);
  }

  render(transcript, model, { provisional = '', done = false, took = null, live = false } = {}) {
    this.element.hidden = false;
    const text = transcript.text;
    this.text = text;
    const more = provisional === '' ? '' : join(text, provisional).slice(text.length);
    if (text === '' && more === '') {
      this.finalText.textContent = done ? '(no speech)' : '…';
      this.provisional.textContent = '';
    } else {
      this.finalText.textContent = text;
      this.provisional.textContent = more;
    }
    this.copy.hidden = !(done && text !== '');
    const parts = [];
    if (transcript.languages.length > 0) parts.push(transcript.languages.map(languageName).join(', '));
    if (transcript.seconds > 0) {
      parts.push(lengthText(transcript.seconds) + ' of audio' + (took !== null ? ' in ' + lengthText(took) : ''));
    }
    if (live) parts.push('transcribed as it was said');
    if (model) parts.push(model);
    if (transcript.stop === 'model_limit') parts.push('a piece stopped at the most text the model writes');
    this.meta.textContent = parts.join(' · ');
    const segments = transcript.segments ?? [];
    this.segments.hidden = segments.length === 0;
    this.segmentsHead.textContent = segments.length + (segments.length === 1 ? ' segment' : ' segments') + ' with their times';
    this.rows.replaceChildren(...segments.map((s) => {
      const row = document.createElement('tr');
      for (const cell of [s.start.toFixed(2) + ' s', s.end.toFixed(2) + ' s', s.text]) {
        const td = document.createElement('td');
        td.textContent = cell;
        row.append(td);
      }
      return row;
    }));
  }
}
