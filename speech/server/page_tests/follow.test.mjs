// A page follows a load that another client started, and shows the model once it is in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, assertNoProblems, openTranscribe, picker, setDownloadSpeed } from './browser.mjs';

test('a page follows a load that another client started, every 500 ms, until the model is in place', async () => {
  const browser = await launch();
  try {
    // Held part-way until the page shows it follows.
    await setDownloadSpeed(20000, { hold: 65536 });
    const { page, problems } = await openTranscribe(browser);
    const p = picker(page, 'recognition');
    // Another client (Node here) starts the load; the page learns of it on a refresh.
    const controller = new AbortController();
    const response = await fetch(new URL('/speech/load', page.url()), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'tiny-asr-slow' }),
      signal: controller.signal,
    });
    assert.equal(response.status, 200);
    const reading = (async () => {
      const text = await response.text();
      return text;
    })();
    await page.reload();
    await page.locator('#tab-transcribe').click();
    await p.locator('.progress-text', { hasText: 'Loading tiny-asr-slow' }).waitFor();
    await setDownloadSpeed(0);
    const events = await reading;
    assert.match(events, /data: \{"type":"loaded","task":"recognition"/);
    // The follow picks the model up without a reload.
    await p.locator('.picker-name', { hasText: /^tiny-asr-slow$/ }).waitFor({ timeout: 30000 });
    assert.equal(await p.locator('.progress').isVisible(), false);
    assertNoProblems(problems);
  } finally {
    await setDownloadSpeed(0);
    await browser.close();
  }
});
