// The official OpenAI client against `speech serve`: models, transcriptions, speech, refusals
// and a Realtime transcription session. Usage: node openai_suite.cjs PORT WAV [speech|asr]
'use strict';
const path = require('path');
const fs = require('fs');
const net = require('net');
const assert = require('assert');
const modules = process.env.TOVAMI_NODE_MODULES;
const OpenAI = require(path.join(modules, 'openai'));
const { OpenAIRealtimeWS } = require(path.join(modules, 'openai/realtime/ws'));

const [port, wavPath, part] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'none', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });

const began = Date.now();
const step = (what) => console.log(`${((Date.now() - began) / 1000).toFixed(2)} s: ${what}`);

async function refusal(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof OpenAI.APIError, `not an APIError: ${e}`);
    return e;
  }
  assert.fail('the request was not refused');
}

async function asr() {
  const list = await client.models.list();
  const ids = list.data.map((m) => m.id);
  assert.ok(ids.length >= 1, 'no model listed');
  const recognizer = list.data.find((m) => m.speech && m.speech.task === 'recognition') || list.data[0];
  const name = recognizer.id;
  const one = await client.models.retrieve(name);
  assert.strictEqual(one.id, name);
  assert.strictEqual(one.owned_by, 'Vosquet');
  const missing = await refusal(client.models.retrieve(name.toUpperCase() + 'x'));
  assert.strictEqual(missing.status, 404);
  assert.strictEqual(missing.code, 'model_not_found');
  assert.strictEqual(missing.param, 'model');

  const file = () => fs.createReadStream(wavPath);
  step('models');
  const json = await client.audio.transcriptions.create({ file: file(), model: name });
  step('json');
  assert.strictEqual(typeof json.text, 'string');
  const text = await client.audio.transcriptions.create({ file: file(), model: name, response_format: 'text' });
  assert.strictEqual(typeof text, 'string');
  assert.strictEqual(text, json.text);
  const verbose = await client.audio.transcriptions.create({ file: file(), model: name, response_format: 'verbose_json' });
  assert.strictEqual(verbose.task, 'transcribe');
  assert.strictEqual(verbose.text, json.text);
  assert.ok(verbose.duration > 0);
  const chunked = await client.audio.transcriptions.create({ file: file(), model: name, chunking_strategy: 'auto' });
  assert.strictEqual(typeof chunked.text, 'string');
  step('chunked');
  const members = await refusal(client.audio.transcriptions.create({
    file: file(), model: name, chunking_strategy: { type: 'server_vad', prefix_padding_ms: 1.5 } }));
  assert.deepStrictEqual([members.status, members.code, members.param], [400, 'invalid_type', 'chunking_strategy[prefix_padding_ms]']);
  const wrong = await refusal(client.audio.transcriptions.create({ file: file(), model: 'another-model' }));
  assert.deepStrictEqual([wrong.status, wrong.code, wrong.param], [404, 'model_not_found', 'model']);
  const format = await refusal(client.audio.transcriptions.create({ file: file(), model: name, response_format: 'srt' }));
  assert.deepStrictEqual([format.status, format.code, format.param], [400, 'unsupported_value', 'response_format']);
  const word = await refusal(client.audio.transcriptions.create({
    file: file(), model: name, response_format: 'verbose_json', timestamp_granularities: ['word'] }));
  assert.deepStrictEqual([word.status, word.code, word.param], [400, 'unsupported_value', 'timestamp_granularities[]']);
  const notWave = await refusal(client.audio.transcriptions.create({
    file: await OpenAI.toFile(Buffer.from('ID3 not a wave file'), 'a.mp3'), model: name }));
  assert.deepStrictEqual([notWave.status, notWave.code, notWave.param], [400, 'unsupported_value', 'file']);
  assert.ok(notWave.message.includes('"a.mp3"'), notWave.message);

  step('refusals');
  await realtime(name);
  step('realtime');
}

async function realtime(name) {
  const rt = new OpenAIRealtimeWS({
    model: name,
    options: { createConnection: () => net.connect(Number(port), '127.0.0.1') },
  }, client);
  const events = [];
  const waiters = [];
  rt.on('event', (e) => {
    events.push(e);
    for (const w of waiters.splice(0)) w();
  });
  rt.on('error', () => {});
  const until = (type) => new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error(`no ${type}; got ${events.map((e) => e.type)}`)), 60000);
    const check = () => {
      const found = events.find((e) => e.type === type);
      if (found) { clearTimeout(deadline); resolve(found); } else waiters.push(check);
    };
    check();
  });
  await new Promise((resolve, reject) => { rt.socket.on('open', resolve); rt.socket.on('error', reject); });
  assert.strictEqual(rt.socket.protocol, '');
  const created = await until('session.created');
  assert.ok(/^sess_[0-9a-f]{16}$/.test(created.session.id));
  assert.strictEqual(created.session.audio.input.transcription.model, name);
  rt.send({ type: 'session.update', session: { type: 'transcription',
    audio: { input: { format: { type: 'audio/pcm', rate: 24000 }, transcription: { model: name, language: 'en' } } } } });
  const updated = await until('session.updated');
  assert.strictEqual(updated.session.audio.input.transcription.language, 'en');
  // A quarter of a second of a tone at 24 kHz.
  const pcm = Buffer.alloc(12000);
  for (let i = 0; i < 6000; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(i / 7)), 2 * i);
  rt.send({ type: 'input_audio_buffer.append', audio: pcm.toString('base64') });
  rt.send({ type: 'input_audio_buffer.commit', event_id: 'c1' });
  const committed = await until('input_audio_buffer.committed');
  assert.strictEqual(committed.previous_item_id, null);
  const completed = await until('conversation.item.input_audio_transcription.completed');
  assert.strictEqual(completed.item_id, committed.item_id);
  assert.strictEqual(completed.usage.seconds, 0.25);
  rt.send({ type: 'input_audio_buffer.commit', event_id: 'c2' });
  const error = await until('error');
  assert.strictEqual(error.error.code, 'input_audio_buffer_commit_empty');
  assert.strictEqual(error.error.event_id, 'c2');
  rt.close();
  console.log('realtime transcript: ' + completed.transcript);
}

async function speech() {
  const wav = await client.audio.speech.create({ model: 'Test Speaker', input: 'hello there', voice: 'alice' });
  assert.strictEqual(wav.headers.get('content-type'), 'audio/wav');
  assert.ok(wav.headers.get('x-speech-seed'));
  const bytes = Buffer.from(await wav.arrayBuffer());
  assert.strictEqual(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.strictEqual(bytes.readUInt32LE(40), bytes.length - 44);
  assert.strictEqual(bytes.readUInt32LE(4), bytes.length - 8);
  const pcm = await client.audio.speech.create({ model: 'Test Speaker', input: 'hello', voice: 'bob', response_format: 'pcm', seed: 7 });
  assert.strictEqual(pcm.headers.get('content-type'), 'audio/pcm');
  assert.strictEqual(pcm.headers.get('x-speech-seed'), '7');
  const raw = Buffer.from(await pcm.arrayBuffer());
  assert.ok(raw.length > 0 && raw.length % 2 === 0);
  const sse = await client.audio.speech.create({ model: 'Test Speaker', input: 'hello', voice: 'bob', response_format: 'pcm', stream_format: 'sse' });
  assert.strictEqual(sse.headers.get('content-type'), 'text/event-stream');
  const text = await sse.text();
  const events = text.split('\n\n').filter((e) => e).map((e) => { assert.ok(e.startsWith('data: ')); return JSON.parse(e.slice(6)); });
  const done = events.filter((e) => e.type === 'speech.audio.done');
  assert.strictEqual(done.length, 1);
  const samples = events.filter((e) => e.type === 'speech.audio.delta').reduce((n, e) => n + Buffer.from(e.audio, 'base64').length / 2, 0);
  assert.strictEqual(done[0].samples, samples);
  assert.strictEqual(done[0].stop, 'complete');

  const empty = await refusal(client.audio.speech.create({ model: 'Test Speaker', input: '', voice: 'alice' }));
  assert.deepStrictEqual([empty.status, empty.code, empty.param], [400, 'invalid_value', 'input']);
  const mp3 = await refusal(client.audio.speech.create({ model: 'Test Speaker', input: 'a', voice: 'alice', response_format: 'mp3' }));
  assert.deepStrictEqual([mp3.status, mp3.code, mp3.param], [400, 'unsupported_value', 'response_format']);
  const voice = await refusal(client.audio.speech.create({ model: 'Test Speaker', input: 'a', voice: 'nobody' }));
  assert.strictEqual(voice.status, 400);
  assert.strictEqual(voice.param, 'voice');
  const other = await refusal(client.audio.speech.create({ model: 'gpt-4o-mini-tts', input: 'a', voice: 'alice' }));
  assert.deepStrictEqual([other.status, other.code, other.param], [404, 'model_not_found', 'model']);
  const unknown = await refusal(client.audio.speech.create({ model: 'Test Speaker', input: 'a', voice: 'alice', volume: 3 }));
  assert.deepStrictEqual([unknown.status, unknown.code, unknown.param], [400, 'unknown_parameter', 'volume']);
  const sseWav = await refusal(client.audio.speech.create({ model: 'Test Speaker', input: 'a', voice: 'alice', stream_format: 'sse' }));
  assert.deepStrictEqual([sseWav.status, sseWav.code, sseWav.param], [400, 'unsupported_value', 'response_format']);
}

(part === 'speech' ? speech() : asr()).then(() => console.log('ok'), (e) => { console.error(e); process.exit(1); });
