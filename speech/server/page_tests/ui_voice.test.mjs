// serve: stand-in-speaker --threads 1
// The voice maker, on a model that makes voices from recordings and has none yet: it opens by
// itself, refuses what it lacks, records from the fake microphone, adds the voice and speaks
// with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, until } from './browser.mjs';

test('a voice made from a recording is chosen and speaks', async () => {
  await withPage(async ({ page }) => {
    await page.waitForFunction(() => document.title.startsWith('Vosquet '));
    const maker = page.locator('.voice-maker');
    await until(() => maker.isVisible(), 10000, 'the voice maker');
    assert.notEqual(await maker.getAttribute('open'), null);
    const voice = page.locator('#panel-speak select[name=voice]');
    assert.deepEqual(await voice.locator('option').allInnerTexts(), ['No voice yet']);
    assert.equal(await page.locator('#panel-speak .voice-about').innerText(), 'Make one from a recording below.');
    const error = maker.locator(':scope > .error');
    const add = page.locator('.add-voice-button');

    await add.click();
    assert.equal(await error.innerText(), 'Drop, choose or record a recording of the voice first.');

    // Recorded from the fake microphone.
    const input = maker.locator('.audio-input');
    await input.locator('.record-button').click();
    await until(async () => /^Recording, \d+\.\d s$/.test(await input.locator('.recording-text').innerText()), 10000, 'recording');
    assert.equal(await input.locator('.record-button').innerText(), 'Stop recording');
    await until(async () => parseFloat((await input.locator('.recording-text').innerText()).slice(11)) >= 1.5, 10000, '1.5 s');
    await input.locator('.record-button').click();
    await until(async () => /^Recording, \d+\.\d s$/.test(await input.locator('.given-label').innerText()), 10000, 'the recording given');
    assert.deepEqual(await input.locator('.actions button:visible').allInnerTexts(), ['Another file', 'Record', 'Remove']);

    await page.fill('#voice-name', '   ');
    await add.click();
    assert.equal(await error.innerText(), 'Name the voice, so that you can choose it.');
    assert.equal(await page.locator('#voice-name').getAttribute('aria-invalid'), 'true');

    await page.fill('#voice-name', ' <i>Mine</i> ');
    await add.click();
    const status = maker.locator('.status');
    await until(async () => (await status.innerText()).startsWith('Added '), 30000, 'the voice added');
    assert.equal(await status.innerText(), 'Added <i>Mine</i>, chosen above.');
    assert.equal(await page.locator('#voice-name').inputValue(), '');
    assert.equal(await voice.inputValue(), '<i>Mine</i>');
    assert.equal(await page.locator('i').count(), 0);

    await page.fill('#speak-text', 'Hello.');
    await page.click('.speak-button');
    const meta = page.locator('#panel-speak .result .meta');
    await until(async () => /· seed \d+/.test(await meta.innerText()), 30000, 'speech');

    // Stopped after its first audio (this engine speaks "slow" a block every 200 ms): what came
    // stays playable, and the meta line says it stopped.
    await page.fill('#speak-text', 'slow');
    await page.click('.speak-button');
    const stop = page.locator('#panel-speak .stop-button');
    await until(() => page.locator('#panel-speak .result').isVisible(), 30000, 'the first audio');
    assert.equal(await page.locator('.save-button').isDisabled(), true);
    await stop.click();
    await until(async () => (await meta.innerText()).endsWith(' · stopped before its end'), 10000, 'the stop');
    assert.equal(await stop.isHidden(), true);
    assert.equal(await page.locator('.speak-button').isVisible(), true);
    assert.equal(await page.locator('#panel-speak .form-error').isHidden(), true);
    assert.equal(await page.locator('.save-button').isEnabled(), true);
    assert.equal(await page.locator('.play-button').isEnabled(), true);
  });
});
