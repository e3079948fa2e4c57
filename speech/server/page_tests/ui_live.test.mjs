// serve: tiny-asr tiny-vad --threads 1
// The Live panel with Chromium's fake microphone playing espeak-ng speech: the session's
// messages, the busy tab, the final text after Stop, and the stored pause.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, assertNoProblems, serverJson, until } from './browser.mjs';

async function ready(page) {
  await page.waitForFunction(() => document.title.startsWith('Vosquet '));
}

test('live from the fake microphone ends in final text', async () => {
  const { body: state } = await serverJson('/speech/models');
  const model = state.recognition.held.model.name;
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    await page.click('#tab-live');
    const sent = [];
    const received = [];
    page.on('websocket', (ws) => {
      assert.match(ws.url(), new RegExp('/v1/realtime\\?model=' + encodeURIComponent(model).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'));
      ws.on('framesent', (f) => sent.push({ at: Date.now(), event: JSON.parse(f.payload) }));
      ws.on('framereceived', (f) => received.push(JSON.parse(f.payload)));
    });
    const button = page.locator('.live-button');
    await until(() => button.isEnabled(), 30000, 'Start enabled');
    assert.equal(await button.innerText(), 'Start');
    await button.click();
    const status = page.locator('#panel-live .status');
    await until(async () => /^Listening, \d/.test(await status.innerText()), 20000, 'listening');
    assert.equal(await page.locator('#tab-live .busy-dot').isVisible(), true);
    assert.equal(await button.innerText(), 'Stop');
    // Let the speech play through once (about 3 s of it with its padding).
    await until(() => sent.filter((s) => s.event.type === 'input_audio_buffer.append').length >= 40, 20000, 'appends');
    await button.click();
    const copy = page.locator('#panel-live .copy-button');
    await until(() => copy.isVisible(), 60000, 'the final text');
    assert.notEqual((await page.locator('#panel-live .final-text').innerText()).trim(), '');
    assert.equal(await page.locator('#panel-live .provisional').innerText(), '');
    assert.match(await page.locator('#panel-live .transcript-meta').innerText(), new RegExp('transcribed as it was said · ' + model));
    assert.equal(await page.locator('#tab-live .busy-dot').isHidden(), true);
    assert.equal(await button.innerText(), 'Start');

    // The session: its configuration first, appends of 24 kHz PCM about every 100 ms, then an
    // empty update to finish.
    const first = sent[0].event;
    assert.deepEqual(first, {
      type: 'session.update',
      session: {
        type: 'transcription',
        audio: { input: {
          format: { type: 'audio/pcm', rate: 24000 },
          transcription: { model },
          turn_detection: { type: 'server_vad', silence_duration_ms: 500 },
        } },
      },
    });
    const appends = sent.filter((s) => s.event.type === 'input_audio_buffer.append');
    const gaps = appends.slice(1, -1).map((s, i) => s.at - appends[i].at);
    gaps.sort((a, b) => a - b);
    assert.ok(gaps[Math.floor(gaps.length / 2)] >= 60 && gaps[Math.floor(gaps.length / 2)] <= 200, gaps.join(','));
    for (const a of appends) {
      const bytes = Buffer.from(a.event.audio, 'base64');
      assert.equal(bytes.length % 2, 0);
    }
    const finish = sent.findIndex((s) => s.event.type === 'session.update' && s !== sent[0]);
    assert.ok(finish > 0);
    assert.deepEqual(sent[finish].event, { type: 'session.update', session: { type: 'transcription' } });
    assert.ok(sent.slice(finish + 1).every((s) => s.event.type === 'input_audio_buffer.commit'));
    assert.ok(received.some((e) => e.type === 'conversation.item.input_audio_transcription.completed'));
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});

test('the pause survives a reload, and a stored value outside the range is brought within it', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    await page.click('#tab-live');
    const pause = page.locator('#live-pause');
    await page.locator('.pause-details summary').click();
    assert.equal(await pause.inputValue(), '500');
    assert.deepEqual([await pause.getAttribute('min'), await pause.getAttribute('max'), await pause.getAttribute('step')],
      ['100', '2000', '50']);
    await pause.fill('850');
    await pause.dispatchEvent('change');
    assert.equal(await page.evaluate(() => localStorage.getItem('Vosquet live settings')), '{"silence":850}');
    await page.reload();
    await ready(page);
    assert.equal(await pause.inputValue(), '850');
    for (const [stored, want] of [['{"silence":99999}', '2000'], ['{"silence":3}', '100'], ['{"silence":"x"}', '500'], ['nope', '500']]) {
      await page.evaluate((v) => localStorage.setItem('Vosquet live settings', v), stored);
      await page.reload();
      await ready(page);
      assert.equal(await pause.inputValue(), want, stored);
    }
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});
