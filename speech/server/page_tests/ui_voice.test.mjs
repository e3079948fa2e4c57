// serve: stand-in-speaker --threads 1
// The voice maker, on a model that makes voices from recordings and has none yet: it opens by
// itself, refuses what it lacks, records from the fake microphone, adds the voice and speaks
// with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, until } from './browser.mjs';
import { emptyMaker, recordVoice, addVoice, speakWhole } from './voice_maker.mjs';

test('a voice made from a recording is chosen and speaks', async () => {
  await withPage(async ({ page }) => {
    const parts = await emptyMaker(page);
    const { error, add } = parts;

    await add.click();
    assert.equal(await error.innerText(), 'Drop, choose or record a recording of the voice first.');

    // Recorded from the fake microphone.
    await recordVoice(parts);

    await page.fill('#voice-name', '   ');
    await add.click();
    assert.equal(await error.innerText(), 'Name the voice, so that you can choose it.');
    assert.equal(await page.locator('#voice-name').getAttribute('aria-invalid'), 'true');

    // Markup in a name stays text (a name holds no slash, so the tag is left open).
    await addVoice(page, parts, ' <i>Mine ');
    assert.equal(await page.locator('i').count(), 0);

    await speakWhole(page, 'Hello.');
    const meta = page.locator('#panel-speak .result .meta');

    // Stopped after its first audio (this engine speaks "steady" for a minute, so the stop
    // comes first however loaded the machine): what came stays playable, and the meta line
    // says it stopped.
    await page.fill('#speak-text', 'steady');
    await page.click('.speak-button');
    const stop = page.locator('#panel-speak .stop-button');
    await until(() => page.locator('#panel-speak .result').isVisible(), 30000, 'the first audio');
    assert.equal(await page.locator('.save-button').isDisabled(), true);
    await stop.click();
    await until(async () => (await meta.innerText()).endsWith(' · stopped before its end'), 30000, 'the stop');
    assert.equal(await stop.isHidden(), true);
    assert.equal(await page.locator('.speak-button').isVisible(), true);
    assert.equal(await page.locator('#panel-speak .form-error').isHidden(), true);
    assert.equal(await page.locator('.save-button').isEnabled(), true);
    assert.equal(await page.locator('.play-button').isEnabled(), true);
  });
});
