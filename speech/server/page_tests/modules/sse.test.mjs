import assert from 'node:assert/strict';
import { test } from 'node:test';
import { EventParser, failureOf, readEvents, samplesOfBase64, ServerError } from '../../page/api.js';

const bytes = (text) => new TextEncoder().encode(text);

function parseInPieces(chunks) {
  const parser = new EventParser();
  const events = [];
  for (const c of chunks) events.push(...parser.push(c));
  events.push(...parser.end());
  return events;
}

test('events come whole however the bytes are cut', () => {
  const stream = bytes('data: {"type":"note","message":"Resumes the file — 日本語"}\n\n' +
    'data: {"type":"fetch","done":5,"total":10}\n\n: a comment\n\ndata: {"type":"load"}\n\n');
  const whole = parseInPieces([stream]);
  assert.deepEqual(whole, [
    { type: 'note', message: 'Resumes the file — 日本語' },
    { type: 'fetch', done: 5, total: 10 },
    { type: 'load' },
  ]);
  // Every cut point, inside the data line, inside the blank line and inside a UTF-8 character.
  for (let cut = 1; cut < stream.length; ++cut) {
    assert.deepEqual(parseInPieces([stream.subarray(0, cut), stream.subarray(cut)]), whole, 'cut at ' + cut);
  }
  assert.deepEqual(parseInPieces([...stream].map((b) => new Uint8Array([b]))), whole);
});

test('blocks of data lines, carriage returns, blocks without data', () => {
  const cases = [
    ['data: {"a":\ndata: 1}\n\n', [{ a: 1 }]],
    ['data: {"a":2}\r\n\n', [{ a: 2 }]],
    ['event: x\n\n', []],
    ['', []],
    ['data: {"last":true}', [{ last: true }]],
    ['data: {"a":1}\n\n\n\ndata: {"b":2}\n\n', [{ a: 1 }, { b: 2 }]],
  ];
  for (const [text, events] of cases) assert.deepEqual(parseInPieces([bytes(text)]), events, JSON.stringify(text));
});

test('readEvents reads a body stream', async () => {
  const body = new Response('data: {"type":"speech.audio.done","seed":7}\n\n').body;
  const events = [];
  for await (const e of readEvents(body)) events.push(e);
  assert.deepEqual(events, [{ type: 'speech.audio.done', seed: 7 }]);
});

test('base64 deltas become 16-bit little-endian samples', () => {
  const raw = new Uint8Array([0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f]);
  const text = btoa(String.fromCharCode(...raw));
  assert.deepEqual([...samplesOfBase64(text)], [1, -1, -32768, 32767]);
});

test('a refusal becomes the server error object, a body that is not JSON only the status', async () => {
  const cases = [
    [new Response('{"error":{"message":"No.","type":"invalid_request_error","param":"voice","code":"unsupported_value"}}',
      { status: 400 }), ['No.', 400, 'voice', 'unsupported_value']],
    [new Response('<html>', { status: 502 }), ['The server answered 502.', 502, null, null]],
    [new Response('{"error":{"message":"","param":null}}', { status: 503 }), ['The server answered 503.', 503, null, null]],
  ];
  for (const [response, [message, status, param, code]] of cases) {
    const e = await failureOf(response);
    assert.ok(e instanceof ServerError);
    assert.deepEqual([e.message, e.status, e.param, e.code], [message, status, param, code]);
  }
});
