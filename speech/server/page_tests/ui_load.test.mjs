// serve:
// Loads from the pickers of a server started without models: progress, cancel and resume; a
// second page refused with 409 that then follows the first page's load; a failed swap that
// leaves the task without a model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, assertNoProblems, serverJson, setDownloadSpeed, until } from './browser.mjs';

async function ready(page) {
  await page.waitForFunction(() => document.title.startsWith('Vosquet '));
  await page.click('#tab-transcribe');
}

const picker = (page) => page.locator('#panel-transcribe [data-task=recognition]');

async function use(page, name) {
  await picker(page).locator('.picker-button').click();
  const item = picker(page).locator('.catalog-item').filter({ has: page.locator('.item-name', { hasText: new RegExp('^' + name + '$') }) });
  await item.locator('.use-button').click();
  return item;
}

test('a load shows its progress, is cancelled and resumed, while a second page is refused and follows it', async () => {
  // The slow file then takes about 10 s, and stops half-way until the cancel.
  const { body: state } = await serverJson('/speech/models');
  const slow = state.catalog.models.find((m) => m.name === 'tiny-asr-slow');
  const piece = Math.floor(slow.files[0].size / 100) + 1;
  await setDownloadSpeed(piece, { hold: Math.floor(slow.files[0].size / 2) });
  const browser = await launch();
  try {
    const a = await openPage(browser);
    const b = await openPage(browser);
    await ready(a.page);
    await ready(b.page);
    const button = picker(a.page).locator('.picker-button');
    assert.equal(await button.getAttribute('aria-label'), 'Model to transcribe with: none. Choose one');
    assert.equal((await button.innerText()).trim(), 'Choose a model');
    assert.equal(await a.page.locator('.transcribe-button').getAttribute('title'), 'Choose a model first');

    // Page A fetches the slow file and shows its progress.
    const item = await use(a.page, 'tiny-asr-slow');
    assert.equal(await picker(a.page).locator('dialog').evaluate((d) => d.open), false);
    const text = picker(a.page).locator('.progress-text');
    await until(async () => /^Fetching tiny-asr-slow: \d+ MB of \d+ MB$/.test(await text.innerText()), 20000, 'fetch progress');
    assert.equal(await button.isDisabled(), true);
    const bar = await picker(a.page).locator('.progress-bar').evaluate((p) => p.value);
    assert.ok(bar >= 0 && bar < 1, String(bar));

    // Page B, which has not refreshed since, tries a load of the same task: refused, then follows.
    await use(b.page, 'tiny-asr');
    const bError = picker(b.page).locator('.picker-error');
    await until(() => bError.isVisible(), 20000, 'the 409 on the second page');
    assert.equal(await bError.innerText(),
      'The speech recognition model is being replaced by tiny-asr-slow; wait until it is in place.');
    await until(async () => (await picker(b.page).locator('.progress-text').innerText()) === 'Loading tiny-asr-slow',
      30000, 'the second page following');
    assert.equal(await picker(b.page).locator('.cancel-button').isHidden(), true);
    assert.equal(await picker(b.page).locator('.progress-bar').evaluate((p) => p.hasAttribute('value')), false);
    assert.ok(await picker(b.page).locator('.use-button').evaluateAll((list) => list.every((x) => x.disabled)));

    // Cancel: the progress goes, the partial file is offered for resuming. A part is kept only
    // once bytes have come, and the first progress may come before any.
    await until(async () => (await picker(a.page).locator('.progress-bar').evaluate((p) => p.value)) > 0, 20000,
      'the first bytes');
    await picker(a.page).locator('.cancel-button').click();
    await until(() => picker(a.page).locator('.progress').isHidden(), 30000, 'the progress row hidden');
    assert.equal(await picker(a.page).locator('.picker-error').isHidden(), true);
    await until(async () => (await item.locator('.use-button').innerText()) === 'Resume and use', 30000, 'resume offered');
    assert.match(await item.locator('.item-meta').innerText(), / GB · \d+ MB of it fetched$/);
    assert.match(await item.locator('.use-button').getAttribute('title'), /^Fetches \d+\.\d\d GB from Hugging Face$/);
    // Page B follows to the end of the load: no model, nothing replacing.
    await until(() => picker(b.page).locator('.progress').isHidden(), 30000, 'the second page done following');
    const { body: after } = await serverJson('/speech/models');
    assert.deepEqual(after.recognition, { held: null, replacing: null });

    // Resume to the end: in use on both pages.
    await setDownloadSpeed(piece);
    await use(a.page, 'tiny-asr-slow');
    await until(async () => (await button.getAttribute('aria-label')).startsWith('Model to transcribe with: tiny-asr-slow, '),
      60000, 'the model in place');
    await picker(a.page).locator('.picker-button').click();
    assert.equal(await item.locator('.in-use').isVisible(), true);
    assert.equal(await item.locator('.use-button').count(), 0);
    await picker(a.page).locator('.close-button').click();
    assert.equal(await a.page.locator('.transcribe-button').getAttribute('title'), 'Give the audio first');
    // Page B saw no load under way this time; its next refresh shows the model.
    await b.page.reload();
    await ready(b.page);
    await until(async () => (await picker(b.page).locator('.picker-button').getAttribute('aria-label'))
      .startsWith('Model to transcribe with: tiny-asr-slow, '), 30000, 'the second page showing it');
    assertNoProblems(a.problems);
    assertNoProblems(b.problems, [/status of 409/]);
  } finally {
    await setDownloadSpeed(0);
    await browser.close();
  }
});

test('a failed swap shows why under the picker, and the task is left without a model', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    await use(page, 'tiny-asr');
    const button = picker(page).locator('.picker-button');
    await until(async () => (await button.getAttribute('aria-label')).startsWith('Model to transcribe with: tiny-asr, '),
      60000, 'the first model in place');
    await use(page, 'mislabelled');
    const error = picker(page).locator('.picker-error');
    await until(() => error.isVisible(), 60000, 'the error');
    assert.notEqual(await error.innerText(), '');
    await until(async () => (await button.getAttribute('aria-label')) === 'Model to transcribe with: none. Choose one',
      30000, 'no model');
    assert.equal(await page.locator('.transcribe-button').getAttribute('title'), 'Choose a model first');
    const { body: state } = await serverJson('/speech/models');
    assert.deepEqual(state.recognition, { held: null, replacing: null });
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});
