// serve:
// made: tiny-asr-made, whose file is made from its publisher's files as `speech pull` makes it
// The picker's load of a model the catalogue gives no digest of, only its publisher's files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, assertNoProblems, serverJson, until } from './browser.mjs';

const picker = (page) => page.locator('#panel-transcribe [data-task=recognition]');

test('a model made from its publisher\'s files is fetched, prepared and put in use from the picker', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await page.waitForFunction(() => document.title.startsWith('Vosquet '));
    await page.click('#tab-transcribe');
    const button = picker(page).locator('.picker-button');
    await button.click();
    const item = picker(page).locator('.catalog-item')
      .filter({ has: page.locator('.item-name', { hasText: /^tiny-asr-made$/ }) });
    assert.equal(await item.locator('.use-button').innerText(), 'Fetch and use');
    await item.locator('.use-button').click();
    await until(async () => (await button.getAttribute('aria-label')).startsWith('Model to transcribe with: tiny-asr-made, '),
      60000, 'the made model in place');
    assert.equal(await picker(page).locator('.picker-error').isHidden(), true);
    assert.equal(await page.locator('.transcribe-button').getAttribute('title'), 'Give the audio first');
    await button.click();
    assert.equal(await item.locator('.in-use').isVisible(), true);
    assert.match(await item.locator('.item-meta').innerText(), / · fetched$/);
    await picker(page).locator('.close-button').click();
    const { body: state } = await serverJson('/speech/models');
    assert.equal(state.recognition.held.name, 'tiny-asr-made');
    assert.equal(state.recognition.replacing, null);
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});
