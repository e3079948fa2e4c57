// A Realtime transcription session over the server's WebSocket.
import { ServerError } from './api.js';
import { join } from './pieces.js';
import { pcm16 } from './wav.js';

export const RATE = 24000;
const SLICE = 32768;

// Base64 of bytes, built in slices so that no call takes too many arguments.
export function base64(bytes) {
  let text = '';
  for (let at = 0; at < bytes.length; at += SLICE) {
    text += btoa(String.fromCharCode.apply(null, bytes.subarray(at, at + SLICE)));
  }
  return text;
}

export class RealtimeTranscription {
  constructor(show, failed) {
    this.show = show;
    this.failed = failed;
    this.socket = null;
    this.utterances = new Map();
    this.languages = [];
    this.stop = 'complete';
    this.seconds = 0;
    this.waiting = null;
    this.failure = null;
    this.opened = false;
    this.ending = false;
  }

  open(model, fields, silence) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(scheme + '//' + location.host + '/v1/realtime?model=' + encodeURIComponent(model));
    this.socket = socket;
    socket.onopen = () => {
      this.opened = true;
      this.#send({
        type: 'session.update',
        session: {
          type: 'transcription',
          audio: {
            input: {
              format: { type: 'audio/pcm', rate: RATE },
              transcription: { model, ...fields },
              turn_detection: { type: 'server_vad', silence_duration_ms: silence },
            },
          },
        },
      });
    };
    socket.onmessage = (event) => this.#event(JSON.parse(event.data));
    socket.onclose = () => {
      if (this.ending) return;
      this.#fail(new ServerError(this.opened ? 'The server closed the connection.'
        : 'The server refused the session, as when its recognition model is being replaced.', 0));
    };
    return this.#await('session.updated');
  }

  #send(event) {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(event));
  }

  #await(type) {
    if (this.failure) return Promise.reject(this.failure);
    return new Promise((resolve, reject) => {
      this.waiting = { type, resolve, reject };
      if (type === 'settled') this.#settle();
    });
  }

  #release(type) {
    if (this.waiting?.type !== type) return;
    const { resolve } = this.waiting;
    this.waiting = null;
    resolve();
  }

  #settle() {
    if ([...this.utterances.values()].every((u) => u.final)) this.#release('settled');
  }

  // The first failure is the one kept; the socket then closes.
  #fail(error) {
    if (this.failure) return;
    this.failure = error;
    const waiting = this.waiting;
    this.waiting = null;
    this.ending = true;
    this.socket?.close();
    if (waiting) waiting.reject(error);
    else this.failed(error);
  }

  #utterance(id) {
    if (!this.utterances.has(id)) this.utterances.set(id, { text: '', deltas: '', final: false, committed: false });
    return this.utterances.get(id);
  }

  get transcript() {
    let text = '';
    for (const u of this.utterances.values()) if (u.final) text = join(text, u.text);
    return { text, segments: [], languages: [...this.languages], seconds: this.seconds, stop: this.stop };
  }

  get provisional() {
    let text = '';
    for (const u of this.utterances.values()) if (!u.final) text = join(text, u.deltas);
    return text;
  }

  #event(event) {
    switch (event.type) {
      case 'session.updated':
        this.#release('session.updated');
        return;
      case 'input_audio_buffer.speech_started':
        this.#utterance(event.item_id);
        break;
      case 'input_audio_buffer.committed':
        this.#utterance(event.item_id).committed = true;
        break;
      case 'conversation.item.input_audio_transcription.delta':
        this.#utterance(event.item_id).deltas += event.delta ?? '';
        break;
      case 'conversation.item.input_audio_transcription.completed': {
        const u = this.#utterance(event.item_id);
        u.text = event.transcript ?? '';
        u.deltas = '';
        u.final = true;
        u.committed = true;
        for (const l of event.languages ?? []) {
          if (this.languages[this.languages.length - 1] !== l.code) this.languages.push(l.code);
        }
        if (event.stop === 'model_limit') this.stop = 'model_limit';
        break;
      }
      case 'conversation.item.input_audio_transcription.failed': {
        const u = this.#utterance(event.item_id);
        u.final = true;
        u.committed = true;
        u.text = '';
        this.show(this.transcript, this.provisional);
        this.#fail(ServerError.of(400, event.error));
        return;
      }
      case 'error':
        this.#fail(ServerError.of(400, event.error));
        return;
      default:
        return;
    }
    this.show(this.transcript, this.provisional);
    this.#settle();
  }

  push(samples) {
    if (this.socket?.readyState !== WebSocket.OPEN || samples.length === 0) return;
    this.seconds += samples.length / RATE;
    this.#send({ type: 'input_audio_buffer.append', audio: base64(pcm16(samples)) });
  }

  async finish() {
    if (this.failure) throw this.failure;
    // The server answers this after the events of all audio sent before it.
    this.#send({ type: 'session.update', session: { type: 'transcription' } });
    await this.#await('session.updated');
    if ([...this.utterances.values()].some((u) => !u.committed)) this.#send({ type: 'input_audio_buffer.commit' });
    await this.#await('settled');
    this.ending = true;
    this.socket.close();
    return this.transcript;
  }

  abort() {
    this.ending = true;
    const waiting = this.waiting;
    this.waiting = null;
    this.socket?.close();
    waiting?.reject(new DOMException('The session was ended.', 'AbortError'));
  }
}
