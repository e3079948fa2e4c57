// Option fields built from a held model's info, with the server's defaults applied.
import { languageName } from './languages.js';

const COMMON = new Set(['voice', 'language', 'speed', 'seed', 'instructions', 'prompt']);
const LONG = new Set(['instructions', 'prompt']);
const FAR = 1e6;

// The info's options with the server's defaults in place: such an option takes the server's
// value as its default, is marked as set by the server, and keeps the model's own beside it.
export function withServerDefaults(info, defaults) {
  return (info?.options ?? []).map((option) => {
    const own = option.default;
    const server = defaults && Object.hasOwn(defaults, option.name);
    return { ...option, own, server, default: server ? defaults[option.name] : own };
  });
}

export function optionLabel(name) {
  const text = name.replaceAll('_', ' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function isNumber(option) {
  return option.type === 'int' || option.type === 'float';
}

function bound(value) {
  return typeof value === 'number' && Number.isFinite(value) && Math.abs(value) < FAR ? value : null;
}

// The low bound and whether it is exclusive. The info names an exclusive bound by its own member.
export function lowBound(option) {
  if (typeof option.exclusive_minimum === 'number') return { value: option.exclusive_minimum, exclusive: true };
  if (typeof option.minimum === 'number') return { value: option.minimum, exclusive: option.exclusive_minimum === true };
  return null;
}

export function highBound(option) {
  if (typeof option.exclusive_maximum === 'number') return option.exclusive_maximum;
  return typeof option.maximum === 'number' ? option.maximum : null;
}

export function rangeText(option) {
  const lowSide = lowBound(option);
  const low = lowSide ? bound(lowSide.value) : null;
  const high = bound(highBound(option));
  const above = lowSide?.exclusive;
  if (low !== null && high !== null) return above ? 'above ' + low + ', up to ' + high : low + ' to ' + high;
  if (low !== null) return above ? 'above ' + low : low + ' or more';
  if (high !== null) return 'up to ' + high;
  return '';
}

export function hintText(option) {
  if (option.name === 'seed' && !option.server) return 'drawn for each request when empty';
  if (isNumber(option)) {
    const parts = [];
    if (option.default !== undefined && option.default !== null) {
      parts.push('default ' + option.default + (option.server ? ', set when the server started' : ''));
    }
    const range = rangeText(option);
    if (range !== '') parts.push(range);
    return parts.join(', ');
  }
  return option.server ? 'default set when the server started' : '';
}

// What one field sends, or undefined for nothing. kind is "bool", "text", "number" or "choice".
export function fieldValue(option, kind, raw) {
  if (kind === 'bool') return raw !== (option.default === true) ? raw : undefined;
  if (kind === 'text') return raw !== String(option.default ?? '') ? raw : undefined;
  if (raw === '') return undefined;
  if (kind === 'number') return Number(raw);
  return raw;
}

export function choiceLabel(option, value) {
  return option.name === 'language' && value !== 'auto' ? languageName(value) : value;
}

function element(tag, attributes = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function option(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

let made = 0;

export class OptionForm {
  // slot: the element that takes the fields; held: the held record; only: option names or null.
  constructor(slot, held, only = null) {
    this.slot = slot;
    this.fields = new Map();
    this.voiceChosen = false;
    this.voices = held?.model?.voices ?? [];
    this.recordings = held?.model?.voice_recordings === true;
    this.options = withServerDefaults(held?.model, held?.defaults)
      .filter((o) => o.steers === true && (only === null || only.includes(o.name)));
    slot.replaceChildren();
    const visible = element('div', { class: 'option-grid' });
    this.more = element('details', { class: 'more-options' });
    this.more.append(element('summary', {}, 'More options'));
    const hidden = element('div', { class: 'option-grid' });
    this.more.append(hidden);
    for (const o of this.options) {
      const field = this.#field(o);
      (only !== null || COMMON.has(o.name) ? visible : hidden).append(field.box);
    }
    this.more.hidden = hidden.childElementCount === 0;
    slot.append(visible, this.more);
  }

  #field(o) {
    const id = 'option-' + ++made + '-' + o.name;
    const box = element('div', { class: 'field', 'data-field': o.name });
    const label = element('label', { for: id }, optionLabel(o.name));
    const hint = element('p', { class: 'hint' }, hintText(o));
    const error = element('p', { class: 'error', role: 'alert' });
    error.hidden = true;
    let input;
    let kind;
    if (o.type === 'bool') {
      kind = 'bool';
      input = element('input', { type: 'checkbox', id });
      input.checked = o.default === true;
      box.classList.add('check');
      box.append(input, label);
    } else if (o.name === 'voice') {
      kind = 'choice';
      input = this.#voiceList(o, id);
      box.append(label, input);
    } else if (Array.isArray(o.choices)) {
      kind = 'choice';
      input = element('select', { id });
      if (!o.required) {
        const known = o.default !== undefined && o.default !== null;
        input.append(option('', known ? 'Default (' + choiceLabel(o, String(o.default)) + ')' : 'Default'));
      }
      if (o.server && o.own !== undefined && o.own !== null && !o.choices.includes(String(o.own))) {
        input.append(option(String(o.own), choiceLabel(o, String(o.own))));
      }
      for (const c of o.choices) input.append(option(c, choiceLabel(o, c)));
      box.append(label, input);
    } else if (isNumber(o)) {
      kind = 'number';
      input = element('input', { type: 'number', id, step: o.type === 'int' ? '1' : 'any' });
      const low = lowBound(o);
      if (low !== null) input.min = String(low.value);
      const high = highBound(o);
      if (high !== null && high < FAR) input.max = String(high);
      box.append(label, input);
    } else {
      kind = 'text';
      if (LONG.has(o.name)) {
        input = element('textarea', { id, rows: '2' });
        box.classList.add('wide');
      } else {
        input = element('input', { type: 'text', id });
      }
      input.value = o.default === undefined || o.default === null ? '' : String(o.default);
      box.append(label, input);
    }
    input.name = o.name;
    if (hint.textContent !== '') box.append(hint);
    let about = null;
    if (o.name === 'voice') {
      about = element('p', { class: 'hint voice-about' });
      box.append(about);
      input.addEventListener('change', () => {
        this.voiceChosen = true;
        this.#describeVoice();
      });
    }
    box.append(error);
    input.addEventListener('input', () => this.#clearField(o.name));
    const field = { option: o, kind, input, box, error, about, touched: false };
    input.addEventListener('input', () => { field.touched = true; });
    input.addEventListener('change', () => { field.touched = true; });
    this.fields.set(o.name, field);
    if (o.name === 'voice') this.#describeVoice();
    return field;
  }

  #voiceList(o, id) {
    const list = element('select', { id });
    if (this.voices.length === 0) {
      const none = option('', 'No voice yet');
      none.disabled = true;
      list.append(none);
      list.value = '';
      return list;
    }
    const groups = new Map();
    for (const v of this.voices) {
      if (!v.language) {
        list.append(option(v.name, v.name));
        continue;
      }
      const name = languageName(v.language);
      if (!groups.has(name)) groups.set(name, []);
      groups.get(name).push(v);
    }
    for (const name of [...groups.keys()].sort((a, b) => a.localeCompare(b, 'en'))) {
      const group = element('optgroup', { label: name });
      for (const v of groups.get(name)) group.append(option(v.name, v.name));
      list.append(group);
    }
    const start = this.voices.find((v) => v.name === o.default);
    list.value = start ? start.name : this.voices[0].name;
    return list;
  }

  #describeVoice() {
    const field = this.fields.get('voice');
    if (!field) return;
    const voice = this.voices.find((v) => v.name === field.input.value);
    let text = '';
    if (voice) text = voice.description || voice.gender || '';
    else if (this.voices.length === 0 && this.recordings) text = 'Make one from a recording below.';
    field.about.textContent = text;
  }

  #clearField(name) {
    const field = this.fields.get(name);
    if (!field) return;
    field.error.hidden = true;
    field.error.textContent = '';
    field.input.removeAttribute('aria-invalid');
  }

  has(name) {
    return this.fields.has(name);
  }

  values() {
    const out = {};
    for (const [name, f] of this.fields) {
      const raw = f.kind === 'bool' ? f.input.checked : f.input.value;
      let value = fieldValue(f.option, f.kind, raw);
      // A voice left at its default sends nothing, like every field left as it came.
      if (name === 'voice' && value !== undefined && !f.touched && value === f.option.default) value = undefined;
      if (value !== undefined) out[name] = value;
    }
    return out;
  }

  // What the user set, to carry into the form of the next model.
  state() {
    const out = {};
    for (const [name, f] of this.fields) {
      if (f.touched) out[name] = f.kind === 'bool' ? f.input.checked : f.input.value;
    }
    return { values: out, voiceChosen: this.voiceChosen };
  }

  restore(state) {
    if (!state) return;
    for (const [name, value] of Object.entries(state.values)) {
      const f = this.fields.get(name);
      if (!f) continue;
      if (f.kind === 'bool') {
        f.input.checked = value;
      } else if (f.input.tagName === 'SELECT') {
        if (![...f.input.options].some((o) => o.value === value && !o.disabled)) continue;
        f.input.value = value;
      } else {
        f.input.value = value;
      }
      f.touched = true;
      if (name === 'voice') this.voiceChosen = state.voiceChosen;
    }
    this.#describeVoice();
  }

  choose(name, value) {
    const f = this.fields.get(name);
    if (!f || f.input.tagName !== 'SELECT') return false;
    if (![...f.input.options].some((o) => o.value === value)) return false;
    f.input.value = value;
    f.touched = true;
    if (name === 'voice') {
      this.voiceChosen = true;
      this.#describeVoice();
    }
    return true;
  }

  clearErrors() {
    for (const name of this.fields.keys()) this.#clearField(name);
  }

  showError(name, message) {
    const f = this.fields.get(name);
    if (!f) return false;
    f.error.textContent = message;
    f.error.hidden = false;
    f.input.setAttribute('aria-invalid', 'true');
    if (this.more.contains(f.box)) this.more.open = true;
    f.input.focus();
    return true;
  }

  suggestVoice(language) {
    const f = this.fields.get('voice');
    if (!f || !language || this.voiceChosen || f.option.server) return;
    const current = this.voices.find((v) => v.name === f.input.value);
    if (current && current.language === language) return;
    const first = this.voices.find((v) => v.language === language);
    if (!first) return;
    f.input.value = first.name;
    this.#describeVoice();
  }
}
