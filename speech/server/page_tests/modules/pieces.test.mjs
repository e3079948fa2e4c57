import assert from 'node:assert/strict';
import { test } from 'node:test';
import { join, lengthText, PieceCutter, Transcript } from '../../page/pieces.js';

test('join puts one space between words, none where a side is empty, spaced or written without spaces', () => {
  const cases = [
    ['hello', 'world', 'hello world'],
    ['hello ', 'world', 'hello world'],
    ['hello', ' world', 'hello world'],
    ['hello\n', 'world', 'hello\nworld'],
    ['', 'world', 'world'],
    ['hello', '', 'hello'],
    ['', '', ''],
    ['こんにちは。', '元気です', 'こんにちは。元気です'],
    ['今日は', '晴れ', '今日は晴れ'],
    ['カタカナ', 'text', 'カタカナtext'],
    ['text', '漢字', 'text漢字'],
    ['end。', 'next', 'end。next'],
    ['ｆｕｌｌ', 'width', 'ｆｕｌｌwidth'],
    ['word', '！', 'word！'],
    ['안녕하세요', '세계', '안녕하세요 세계'],
    ['𠀀', 'x', '𠀀x'],
    ['x', '𠀀', 'x𠀀'],
  ];
  for (const [a, b, want] of cases) assert.equal(join(a, b), want, JSON.stringify([a, b]));
});

test('lengths under a minute, under an hour and above', () => {
  const cases = [[0, '0.0 s'], [12.34, '12.3 s'], [59.94, '59.9 s'], [60, '1:00'], [754.9, '12:34'], [1800, '30:00'],
    [3599, '59:59'], [3600, '1:00:00'], [3723, '1:02:03']];
  for (const [s, want] of cases) assert.equal(lengthText(s), want, String(s));
});

function loudWithGaps(count, rate, gaps) {
  const out = new Float32Array(count);
  for (let i = 0; i < count; ++i) out[i] = (i % 2 ? 0.5 : -0.5) * (1 + (i % 7) / 10);
  for (const [from, seconds] of gaps) out.fill(0, Math.round(from * rate), Math.round((from + seconds) * rate));
  return out;
}

test('a piece is cut at the middle of the quietest frame in the window at the buffer\'s end', () => {
  const rate = 100;
  // 20 s buffers, an 8 s window, frames of 10 samples.
  const cases = [
    { gaps: [[15, 0.1]], cut: 1505 },
    { gaps: [[5, 0.1]], cut: null },  // a gap before the window is not seen
    { gaps: [[13, 0.1], [17, 0.1]], cut: 1305 },  // two equal gaps: the first
    { gaps: [[19.9, 0.1]], cut: 1995 },
  ];
  for (const c of cases) {
    const cutter = new PieceCutter(rate, 20);
    const samples = loudWithGaps(2000, rate, c.gaps);
    const pieces = cutter.push(samples);
    assert.equal(pieces.length, 1);
    if (c.cut !== null) assert.equal(pieces[0].samples.length, c.cut, JSON.stringify(c.gaps));
    else assert.ok(pieces[0].samples.length >= 1200 && pieces[0].samples.length <= 2000);
    assert.equal(pieces[0].start, 0);
    assert.equal(cutter.pending, 2000 - pieces[0].samples.length);
    assert.equal(cutter.pendingSeconds, cutter.pending / rate);
    const last = cutter.finish();
    assert.equal(last.start, pieces[0].samples.length / rate);
    assert.deepEqual([...pieces[0].samples, ...last.samples], [...samples]);
    assert.equal(cutter.finish(), null);
  }
});

test('the window is half the maximum when that is under 8 s, and a buffer too small for a frame cuts at its end', () => {
  const half = new PieceCutter(100, 4);
  assert.equal(half.window, 200);
  const samples = loudWithGaps(400, 100, [[1, 0.1]]);
  // The gap at 1 s lies outside the last 2 s, so it is not chosen.
  const [piece] = half.push(samples);
  assert.ok(piece.samples.length >= 200);
  const tiny = new PieceCutter(10, 0.1);
  assert.deepEqual(tiny.push(new Float32Array([0.1, 0.2, 0.3])).map((p) => [...p.samples].length), [1, 1, 1]);
  assert.equal(tiny.finish(), null);
});

test('samples come in any amounts and give the same pieces', () => {
  const rate = 50;
  const samples = loudWithGaps(5000, rate, [[17, 0.3], [36, 0.3], [58, 0.3], [80, 0.3]]);
  const run = (step) => {
    const cutter = new PieceCutter(rate, 20);
    const pieces = [];
    for (let at = 0; at < samples.length; at += step) pieces.push(...cutter.push(samples.subarray(at, at + step)));
    const last = cutter.finish();
    if (last) pieces.push(last);
    return pieces.map((p) => [p.start, p.samples.length]);
  };
  const whole = run(samples.length);
  assert.deepEqual(run(1), whole);
  assert.deepEqual(run(333), whole);
  assert.equal(whole.reduce((n, p) => n + p[1], 0), 5000);
});

test('30 minutes at 16 kHz go in three pieces of at most 24,000,000 bytes, each cut at a quiet frame in its last 8 s', () => {
  const rate = 16000;
  const total = 30 * 60 * rate;
  const maximum = 24000000;
  const cutter = new PieceCutter(rate, maximum / 2 / rate);
  const pieces = [];
  const second = new Float32Array(rate);
  let at = 0;
  while (at < total) {
    // Loud speech with a 0.3 s pause every 5 s.
    for (let i = 0; i < rate; ++i) {
      const t = (at + i) / rate;
      second[i] = t % 5 < 4.7 ? 0.3 * Math.sin(t * 2 * Math.PI * 220) : 0;
    }
    pieces.push(...cutter.push(second));
    at += rate;
  }
  pieces.push(cutter.finish());
  assert.equal(pieces.length, 3);
  let start = 0;
  for (const [i, p] of pieces.entries()) {
    assert.ok(p.samples.length * 2 <= maximum);
    assert.equal(p.start, start / rate);
    if (i < 2) {
      assert.ok(p.samples.length > maximum / 2 - 8 * rate, 'piece ' + i + ' is cut in its last 8 s');
      const cutAt = (start + p.samples.length) / rate;
      assert.ok(cutAt % 5 >= 4.7, 'piece ' + i + ' is cut in a pause, at ' + cutAt);
    }
    start += p.samples.length;
  }
  assert.equal(start, total);
});

test('a transcript joins its pieces, moves their segments and keeps runs of languages and the model limit', () => {
  const t = new Transcript();
  t.add({ text: 'Hello there.', duration: 700, language: 'en', segments: [{ start: 0, end: 1.5, text: 'Hello there.' }] },
    'complete', 0);
  t.add({ text: 'こんにちは。', duration: 690, language: 'en,ja', segments: [{ start: 2, end: 3, text: 'こんにちは。' }] },
    'model_limit', 700);
  t.add({ text: '元気です。', duration: 400.5, language: 'ja' }, 'complete', 1390);
  assert.equal(t.text, 'Hello there.こんにちは。元気です。');
  assert.deepEqual(t.segments, [{ start: 0, end: 1.5, text: 'Hello there.' }, { start: 702, end: 703, text: 'こんにちは。' }]);
  assert.deepEqual(t.languages, ['en', 'ja']);
  assert.equal(t.seconds, 1790.5);
  assert.equal(t.stop, 'model_limit');
  const empty = new Transcript();
  empty.add({ text: '', duration: 3 }, null, 0);
  assert.deepEqual([empty.text, empty.languages, empty.seconds, empty.stop], ['', [], 3, 'complete']);
});
