// serve: tts-file:<b>tts.gguf --threads 1
// Text from the server is set as text: a model file whose name holds markup shows it literally.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, serverJson } from './browser.mjs';

test('a model path holding <b> is shown literally, with "given on the command line"', async () => {
  const { body: state } = await serverJson('/speech/models');
  assert.equal(state.synthesis.held.name, null);
  assert.ok(state.synthesis.held.path.endsWith('/<b>tts.gguf'));
  await withPage(async ({ page }) => {
    await page.waitForFunction(() => document.title.startsWith('Vosquet '));
    const button = page.locator('#panel-speak .picker-button');
    assert.equal(await button.locator('.picker-name').innerText(), '<b>tts.gguf');
    assert.match(await button.locator('.picker-size').innerText(), /^\d+\.\d\d GB, given on the command line$/);
    assert.match(await button.getAttribute('aria-label'), /^Model to speak with: <b>tts\.gguf, \d+\.\d\d GB\. Choose one$/);
    assert.equal(await page.locator('b').count(), 0);
    // No catalogue item is in use for a model given as a file.
    await button.click();
    assert.ok(await page.locator('#panel-speak .catalog-item .in-use').evaluateAll((list) => list.every((b) => b.hidden)));
  });
});
