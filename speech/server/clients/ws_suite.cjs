// Raw WebSocket frames against /v1/realtime: the subprotocol, binary messages, bad base64, odd
// byte counts, the buffer limit over several appends and a message above the library's limit.
// Usage: node ws_suite.cjs PORT
'use strict';
const path = require('path');
const assert = require('assert');
const WebSocket = require(path.join(process.env.TOVAMI_NODE_MODULES, 'ws'));

const port = process.argv[2];

function open(protocols) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/v1/realtime`, protocols, { maxPayload: 64 * 1024 * 1024 });
  const events = [];
  const waiters = [];
  socket.on('message', (data) => {
    events.push(JSON.parse(data.toString()));
    for (const w of waiters.splice(0)) w();
  });
  const next = (type) => new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error(`no ${type}; got ${events.map((e) => e.type)}`)), 240000);
    const check = () => {
      const i = events.findIndex((e) => e.type === type);
      if (i >= 0) { clearTimeout(deadline); resolve(events.splice(i, 1)[0]); } else waiters.push(check);
    };
    check();
  });
  const ready = new Promise((resolve, reject) => { socket.on('open', resolve); socket.on('error', reject); });
  return { socket, next, ready, events };
}

const append = (bytes, id) => JSON.stringify({ type: 'input_audio_buffer.append', event_id: id, audio: Buffer.alloc(bytes).toString('base64') });

async function main() {
  const s = open(['realtime', 'openai-beta.realtime-v1']);
  await s.ready;
  assert.strictEqual(s.socket.protocol, 'realtime');
  const created = await s.next('session.created');
  assert.ok(created.event_id.endsWith('000000'));
  assert.strictEqual(created.session.audio.input.turn_detection, null);

  s.socket.send(Buffer.from([1, 2, 3]), { binary: true });
  let e = await s.next('error');
  assert.deepStrictEqual([e.error.code, e.error.param, e.error.event_id], ['invalid_value', null, null]);

  s.socket.send(JSON.stringify({ type: 'input_audio_buffer.append', event_id: 'b', audio: 'abc' }));
  e = await s.next('error');
  assert.strictEqual(e.error.message, 'The audio is not base64: its length is not a multiple of 4.');
  assert.strictEqual(e.error.event_id, 'b');

  s.socket.send(JSON.stringify({ type: 'input_audio_buffer.append', audio: 'AQ==' }));
  e = await s.next('error');
  assert.strictEqual(e.error.message, 'The audio has 1 bytes, and 16-bit PCM has two for each sample.');

  s.socket.send('{"type":');
  e = await s.next('error');
  assert.strictEqual(e.error.code, 'invalid_json');

  s.socket.send(JSON.stringify({ type: 'input_audio_buffer.commit', event_id: 'x1', x: 1 }));
  e = await s.next('error');
  assert.deepStrictEqual([e.error.code, e.error.param, e.error.event_id], ['unknown_parameter', 'x', 'x1']);

  s.socket.send(JSON.stringify({ type: 'response.create' }));
  e = await s.next('error');
  assert.deepStrictEqual([e.error.code, e.error.param], ['unsupported_value', 'type']);

  // A refused update changes nothing and sends no session.updated.
  s.socket.send('{"type":"session.update","session":{"type":"transcription","audio":{"input":{"format":{"type":"audio/pcm","rate":24000.0}}}}}');
  e = await s.next('error');
  assert.deepStrictEqual([e.error.code, e.error.param], ['invalid_value', 'session.audio.input.format.rate']);
  s.socket.send(JSON.stringify({ type: 'session.update', session: { type: 'transcription', audio: { input: { transcription: { language: 'en', languages: ['en'] } } } } }));
  e = await s.next('error');
  assert.strictEqual(e.error.message, 'Give the language or the languages, not both.');
  s.socket.send(JSON.stringify({ type: 'session.update', session: { type: 'transcription', audio: { input: { turn_detection: { type: 'server_vad', idle_timeout_ms: null, silence_duration_ms: 800 } } } } }));
  // This server holds no detection model.
  e = await s.next('error');
  assert.deepStrictEqual([e.error.code, e.error.param], ['unsupported_value', 'session.audio.input.turn_detection']);
  assert.ok(e.error.message.includes('as in speech serve Test Listener silero-vad'), e.error.message);
  s.socket.send(JSON.stringify({ type: 'session.update', session: { type: 'transcription', audio: { input: { turn_detection: null, transcription: null } } } }));
  const off = await s.next('session.updated');
  assert.strictEqual(off.session.audio.input.transcription, null);

  // The limit: 26214400 bytes untranscribed, over several appends; equal passes, more is refused.
  const mib = 1024 * 1024;
  for (const [i, size] of [[1, 8 * mib], [2, 8 * mib], [3, 8 * mib], [4, 1 * mib]].values()) s.socket.send(append(size, 'a' + i));
  s.socket.send(append(2, 'a5'));
  e = await s.next('error');
  assert.deepStrictEqual([e.error.code, e.error.param, e.error.event_id], ['input_audio_buffer_full', 'audio', 'a5']);
  assert.ok(e.error.message.startsWith('The session holds 546.1 s of audio not yet transcribed'), e.error.message);
  s.socket.send(JSON.stringify({ type: 'input_audio_buffer.clear' }));
  await s.next('input_audio_buffer.cleared');
  s.socket.send(append(2, 'a6'));
  s.socket.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  const committed = await s.next('input_audio_buffer.committed');
  assert.strictEqual(committed.previous_item_id, null);
  assert.ok(!s.events.some((x) => x.type === 'error'), JSON.stringify(s.events));

  // A message above 16 MiB ends the connection; the server goes on.
  const closed = new Promise((resolve) => s.socket.on('close', (code) => resolve(code)));
  s.socket.send(append(13 * mib, 'big'));
  const code = await closed;
  assert.ok(code !== 1000, `closed with ${code}`);

  const again = open();
  await again.ready;
  await again.next('session.created');
  again.socket.close();
}

main().then(() => console.log('ok'), (e) => { console.error(e); process.exit(1); });
