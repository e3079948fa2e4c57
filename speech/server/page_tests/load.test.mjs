// Loading a model from the page: progress while it downloads, cancel and resume, and a second
// page that is refused a load of the same task (409) and follows the first page's load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, assertNoProblems, openTranscribe, picker, serverJson, setDownloadSpeed, until } from './browser.mjs';

async function recognition() {
  return (await serverJson('/speech/models')).body.recognition;
}

async function useModel(page, name) {
  const p = picker(page, 'recognition');
  await p.locator('.picker-button').click();
  const item = p.locator('.catalog-item').filter({ has: page.locator('.item-name', { hasText: new RegExp(`^${name}$`) }) });
  await item.locator('.use-button').click();
}

test('a load shows its progress, a second page is refused and follows it, cancel stops it and a resume ends it', async () => {
  const browser = await launch();
  try {
    // The fetch stops at a fifth of the file until the cancel, and the resume lifts that.
    await setDownloadSpeed(8000, { hold: 65536 });
    const first = await openTranscribe(browser);
    const second = await openTranscribe(browser);
    const p1 = picker(first.page, 'recognition');
    const p2 = picker(second.page, 'recognition');

    await useModel(first.page, 'tiny-asr-slow');
    await p1.locator('.progress-text', { hasText: /^Fetching tiny-asr-slow: \d+ MB of \d+ MB$/ }).waitFor();
    await until(async () => (await p1.locator('.progress-bar').evaluate((bar) => bar.value)) > 0, 20000, 'progress');
    assert.equal((await recognition()).replacing, 'tiny-asr-slow');

    // The second page: the server refuses its load of the same task with 409...
    const refused = await second.page.evaluate(async () => {
      const response = await fetch('/speech/load', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ model: 'tiny-asr' }),
      });
      return { status: response.status, body: await response.json() };
    });
    assert.equal(refused.status, 409);
    assert.equal(refused.body.error.code, 'model_loading');
    assert.match(refused.body.error.message, /being replaced by tiny-asr-slow/);
    // ...and, once it looks again, it shows the other page's load and offers no load of its own.
    await second.page.reload();
    await second.page.locator('#tab-transcribe').click();
    await p2.locator('.progress-text', { hasText: 'Loading tiny-asr-slow' }).waitFor();
    await p2.locator('.picker-button').click();
    for (const button of await p2.locator('.use-button').all()) assert.equal(await button.isDisabled(), true);
    await p2.locator('.close-button').click();

    // Cancel: the download stops, the mark goes, a part stays.
    await p1.locator('.cancel-button').click();
    await until(async () => (await recognition()).replacing === null, 20000, 'the loading mark to go');
    assert.equal((await recognition()).held, null);
    const catalog = (await serverJson('/speech/models')).body.catalog;
    const file = catalog.models.find((m) => m.name === 'tiny-asr-slow').files[0];
    assert.equal(file.fetched, false);
    assert.ok(file.partial > 0, JSON.stringify(file));
    await until(async () => !(await p1.locator('.progress').isVisible()), 20000, 'the progress to go');
    assert.equal(await p1.locator('.picker-error').isVisible(), false);

    // Resume: the rest of the file, then the model in place on both pages.
    await setDownloadSpeed(0);
    await p1.locator('.picker-button').click();
    const item = p1.locator('.catalog-item').filter({ has: first.page.locator('.item-name', { hasText: /^tiny-asr-slow$/ }) });
    await item.locator('.use-button', { hasText: /^Resume and use$/ }).waitFor();
    await item.locator('.use-button').click();
    await p1.locator('.picker-name', { hasText: /^tiny-asr-slow$/ }).waitFor({ timeout: 60000 });
    assert.equal((await recognition()).held.name, 'tiny-asr-slow');
    await second.page.reload();
    await second.page.locator('#tab-transcribe').click();
    await p2.locator('.picker-name', { hasText: /^tiny-asr-slow$/ }).waitFor();

    assertNoProblems(first.problems);
    // The second page's own refused request is the one problem it may have.
    assertNoProblems(second.problems, [/status of 409/]);
  } finally {
    await setDownloadSpeed(0);
    await browser.close();
  }
});

test('a failed swap shows why under the picker, and the task is left without a model', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openTranscribe(browser);
    const p = picker(page, 'recognition');
    await useModel(page, 'tiny-asr');
    await p.locator('.picker-name', { hasText: /^tiny-asr$/ }).waitFor({ timeout: 60000 });
    await useModel(page, 'mislabelled');
    await p.locator('.picker-error', { hasText: /is a speech detection model, where the catalog says recognition/ }).waitFor({
      timeout: 60000,
    });
    // The error shows as the stream ends; the name follows on the refresh after it.
    await p.locator('.picker-name', { hasText: /^Choose a model$/ }).waitFor();
    const state = await recognition();
    assert.equal(state.held, null);
    assert.equal(state.replacing, null);
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});
