// The model picker of one task: the held model, the catalogue in a dialog, and a load's progress.
import * as api from './api.js';
import { languageList, sortedNames, startPhrase } from './languages.js';

const TEXTS = {
  synthesis: { line: 'Speak with', title: 'Models to speak with', none: 'Choose a model', role: 'Model to speak with' },
  recognition: { line: 'Transcribe with', title: 'Models to transcribe with', none: 'Choose a model', role: 'Model to transcribe with' },
  detection: { line: 'Find speech with', title: 'Models to find speech with', none: 'None', role: 'Model to find speech with' },
};

export function gigabytes(bytes) {
  return (bytes / 1e9).toFixed(2) + ' GB';
}

export function megabytes(bytes) {
  return String(Math.round(bytes / 1e6));
}

export function shortFolder(path) {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length > 3 ? '…/' + parts.slice(-3).join('/') : path;
}

function lastPart(path) {
  const parts = (path ?? '').split(/[\\/]/);
  return parts[parts.length - 1];
}

export class ModelPicker {
  constructor(task, { onheld, refresh }) {
    this.task = task;
    this.texts = TEXTS[task];
    this.onheld = onheld;
    this.refresh = refresh;
    this.loading = false;
    this.replacing = null;
    this.abort = null;
    this.element = document.getElementById('picker-template').content.firstElementChild.cloneNode(true);
    this.element.dataset.task = task;
    const q = (s) => this.element.querySelector(s);
    this.button = q('.picker-button');
    this.nameText = q('.picker-name');
    this.sizeText = q('.picker-size');
    this.progress = q('.progress');
    this.progressText = q('.progress-text');
    this.bar = q('.progress-bar');
    this.cancel = q('.cancel-button');
    this.error = q('.picker-error');
    this.dialog = q('.picker-dialog');
    this.list = q('.catalog');
    this.foot = q('.dialog-foot');
    q('.role').textContent = this.texts.line;
    q('.dialog-title').textContent = this.texts.title;
    this.button.addEventListener('click', () => this.dialog.showModal());
    q('.close-button').addEventListener('click', () => this.dialog.close());
    // A click on the backdrop lands on the dialog itself, outside its body.
    this.dialog.addEventListener('click', (event) => {
      if (event.target === this.dialog) this.dialog.close();
    });
    this.cancel.addEventListener('click', () => this.abort?.abort());
    this.#showHeld(null);
  }

  show(state) {
    const slot = state[this.task];
    this.replacing = slot.replacing;
    this.held = slot.held;
    this.#showHeld(slot.held);
    this.#fill(state.catalog, slot);
    if (!this.loading) {
      if (slot.replacing !== null) {
        this.progress.hidden = false;
        this.progressText.textContent = 'Loading ' + slot.replacing;
        this.bar.removeAttribute('value');
        this.cancel.hidden = true;
      } else {
        this.progress.hidden = true;
      }
    }
    this.button.disabled = this.loading;
  }

  #showHeld(held) {
    if (!held) {
      this.nameText.textContent = this.texts.none;
      this.sizeText.textContent = '';
      this.button.setAttribute('aria-label', this.texts.role + ': none. Choose one');
      return;
    }
    const name = held.name ?? lastPart(held.path);
    const size = gigabytes(held.model?.file_bytes ?? 0);
    this.nameText.textContent = name;
    this.sizeText.textContent = held.name === null ? size + ', given on the command line' : size;
    this.button.setAttribute('aria-label', this.texts.role + ': ' + name + ', ' + size + '. Choose one');
  }

  #fill(catalog, slot) {
    const template = document.getElementById('catalog-item-template').content.firstElementChild;
    const items = [];
    const busy = this.loading || slot.replacing !== null;
    for (const model of catalog.models.filter((m) => m.task === this.task)) {
      for (const file of model.files) {
        const name = file.type === model.type ? model.name : model.name + ':' + file.type;
        const item = template.cloneNode(true);
        const q = (s) => item.querySelector(s);
        q('.item-name').textContent = name;
        const inUse = slot.held !== null && slot.held.name === name;
        q('.in-use').hidden = !inUse;
        let state;
        if (file.fetched) state = 'fetched';
        else if (file.partial > 0) state = megabytes(file.partial) + ' MB of it fetched';
        else state = 'not fetched yet';
        q('.item-meta').textContent = gigabytes(file.size) + ' · ' + state;
        const start = model.start ?? [];
        if (file.type === model.type && start.length > 0) {
          const badge = q('.start');
          badge.hidden = false;
          badge.textContent = 'Start here for ' + startPhrase(start);
          badge.title = sortedNames(start).join(', ');
        }
        const everywhere = start.length > 0 && model.languages.every((l) => start.includes(l));
        if (!everywhere && model.languages.length > 0) q('.item-languages').append(languageList(model.languages));
        const use = q('.use-button');
        if (inUse) {
          use.remove();
        } else {
          use.textContent = file.fetched ? 'Use' : file.partial > 0 ? 'Resume and use' : 'Fetch and use';
          if (!file.fetched) use.title = 'Fetches ' + gigabytes(file.size - (file.partial ?? 0)) + ' from Hugging Face';
          use.disabled = busy;
          use.addEventListener('click', () => this.use(name));
        }
        items.push(item);
      }
    }
    this.list.replaceChildren(...items);
    this.foot.textContent = 'Fetched into ' + shortFolder(catalog.directory);
    this.foot.title = catalog.directory;
  }

  async use(name) {
    if (this.loading || this.replacing !== null) return;
    this.dialog.close();
    this.loading = true;
    this.abort = new AbortController();
    this.button.disabled = true;
    for (const b of this.list.querySelectorAll('.use-button')) b.disabled = true;
    this.error.hidden = true;
    this.progress.hidden = false;
    this.cancel.hidden = false;
    this.progressText.textContent = 'Starting ' + name;
    this.bar.removeAttribute('value');
    try {
      for await (const event of api.load(name, this.abort.signal)) {
        if (event.type === 'fetch') {
          this.progressText.textContent =
            'Fetching ' + name + ': ' + megabytes(event.done) + ' MB of ' + megabytes(event.total) + ' MB';
          this.bar.value = event.total > 0 ? event.done / event.total : 0;
        } else if (event.type === 'note') {
          this.progressText.textContent = event.message;
          this.bar.removeAttribute('value');
        } else if (event.type === 'load') {
          this.progressText.textContent = 'Loading ' + name;
          this.bar.removeAttribute('value');
          this.cancel.hidden = true;
        } else if (event.type === 'loaded') {
          this.onheld(event.held);
        }
      }
    } catch (error) {
      if (!api.isAbort(error)) {
        this.error.textContent = error.message;
        this.error.hidden = false;
      }
    } finally {
      this.loading = false;
      this.abort = null;
      this.progress.hidden = true;
      this.button.disabled = false;
      await this.refresh();
    }
  }
}
