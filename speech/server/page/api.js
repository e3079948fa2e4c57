// The page's client of the server's routes. Every failure is a ServerError carrying the
// server's error object, so a panel can show it at the field its param names.

export class ServerError extends Error {
  constructor(message, status, param = null, code = null) {
    super(message);
    this.name = 'ServerError';
    this.status = status;
    this.param = param ?? null;
    this.code = code ?? null;
  }

  static of(status, error) {
    const message = error && typeof error.message === 'string' && error.message !== ''
      ? error.message : 'The server answered ' + status + '.';
    return new ServerError(message, status, error?.param ?? null, error?.code ?? null);
  }
}

// Reads server-sent events from byte chunks. Bytes are decoded as one UTF-8 stream, so a
// character split across chunks survives, and an event is taken only at its blank line.
export class EventParser {
  constructor() {
    this.decoder = new TextDecoder('utf-8');
    this.text = '';
  }

  push(bytes) {
    this.text += this.decoder.decode(bytes, { stream: true });
    return this.#blocks(false);
  }

  end() {
    this.text += this.decoder.decode();
    return this.#blocks(true);
  }

  #blocks(last) {
    const events = [];
    let cut;
    while ((cut = this.text.indexOf('\n\n')) >= 0) {
      const block = this.text.slice(0, cut);
      this.text = this.text.slice(cut + 2);
      const event = parseBlock(block);
      if (event !== undefined) events.push(event);
    }
    if (last && this.text !== '') {
      const event = parseBlock(this.text);
      this.text = '';
      if (event !== undefined) events.push(event);
    }
    return events;
  }
}

function parseBlock(block) {
  const data = [];
  for (let line of block.split('\n')) {
    if (line.endsWith('\r')) line = line.slice(0, -1);
    if (line.startsWith('data: ')) data.push(line.slice(6));
  }
  if (data.length === 0) return undefined;
  return JSON.parse(data.join('\n'));
}

// Yields the events of a response body (a ReadableStream of bytes).
export async function* readEvents(body) {
  const parser = new EventParser();
  const reader = body.getReader();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      yield* parser.push(value);
    }
    yield* parser.end();
  } finally {
    reader.releaseLock();
  }
}

export async function failureOf(response) {
  let error = null;
  try {
    const body = await response.json();
    if (body && typeof body === 'object' && body.error && typeof body.error === 'object') error = body.error;
  } catch {
    // A body that is not JSON leaves only the status.
  }
  return ServerError.of(response.status, error);
}

function streamError(event) {
  return ServerError.of(500, event.error);
}

// 16-bit little-endian samples from base64.
export function samplesOfBase64(text) {
  const raw = atob(text);
  const count = raw.length >> 1;
  const samples = new Int16Array(count);
  for (let i = 0; i < count; ++i) {
    const v = raw.charCodeAt(2 * i) | (raw.charCodeAt(2 * i + 1) << 8);
    samples[i] = v >= 0x8000 ? v - 0x10000 : v;
  }
  return samples;
}

async function call(path, init) {
  const response = await fetch(path, init);
  if (!response.ok) throw await failureOf(response);
  return response;
}

export async function models() {
  const response = await call('/speech/models', { cache: 'no-store' });
  return await response.json();
}

export async function* load(name, signal) {
  const response = await call('/speech/load', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: name }),
    signal,
  });
  for await (const event of readEvents(response.body)) {
    if (event.type === 'error') throw streamError(event);
    if (event.type === 'fetch') yield { type: 'fetch', done: event.done, total: event.total };
    else if (event.type === 'note') yield { type: 'note', message: event.message };
    else if (event.type === 'load') yield { type: 'load' };
    else if (event.type === 'loaded') yield { type: 'loaded', task: event.task, held: event.held };
  }
}

export async function addVoice(name, wave) {
  const form = new FormData();
  form.append('name', name);
  form.append('file', wave, 'recording.wav');
  const response = await call('/speech/voices', { method: 'POST', body: form });
  const body = await response.json();
  return body.held;
}

export async function* speak(request, signal) {
  const body = { ...request, response_format: 'pcm', stream_format: 'sse' };
  const response = await call('/v1/audio/speech', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
  yield { type: 'start', rate: Number(response.headers.get('X-Sample-Rate')) };
  let ended = false;
  for await (const event of readEvents(response.body)) {
    if (event.type === 'error') throw streamError(event);
    if (event.type === 'speech.audio.delta') {
      yield { type: 'audio', samples: samplesOfBase64(event.audio) };
    } else if (event.type === 'speech.audio.done') {
      ended = true;
      yield { type: 'done', seed: event.seed, samples: event.samples, stop: event.stop };
    }
  }
  if (!ended) throw new ServerError('The speech broke off before its end.', 500);
}

function fieldText(value) {
  return typeof value === 'string' ? value : String(value);
}

export async function transcribe(wave, fields, signal) {
  const form = new FormData();
  form.append('file', wave, 'recording.wav');
  for (const [name, value] of Object.entries(fields)) form.append(name, fieldText(value));
  form.append('response_format', 'verbose_json');
  const response = await call('/v1/audio/transcriptions', { method: 'POST', body: form, signal });
  const stop = response.headers.get('X-Speech-Stop');
  return { result: await response.json(), stop };
}

export function isAbort(error) {
  return error?.name === 'AbortError';
}
