// serve: irodori-file:irodori.gguf --threads 1
// The voice maker on a tiny Irodori-TTS file, which has no voice until one is made from a
// recording: it opens by itself, makes a voice of the fake microphone's speech, lists and
// chooses it, and the speech with it streams.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, serverJson } from './browser.mjs';
import { emptyMaker, recordVoice, addVoice, speakWhole } from './voice_maker.mjs';

async function heldModel() {
  const { status, body } = await serverJson('/speech/models');
  assert.equal(status, 200);
  return body.synthesis.held.model;
}

test('an Irodori-TTS voice made from a recording is listed, chosen and speaks', async () => {
  const before = await heldModel();
  assert.equal(before.architecture, 'irodori-tts');
  assert.equal(before.voice_recordings, true);
  assert.deepEqual(before.voices, []);

  await withPage(async ({ page }) => {
    const requests = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/v1/audio/speech')) requests.push(JSON.parse(r.postData()));
    });
    const parts = await emptyMaker(page);
    await recordVoice(parts);
    // The held model makes the voice of the recording, on one thread of a busy machine.
    await addVoice(page, parts, 'Recorded', 120000);
    assert.deepEqual(await parts.voice.locator('option').allInnerTexts(), ['Recorded']);
    assert.equal(await parts.error.innerText(), '');
    assert.deepEqual((await heldModel()).voices.map((v) => v.name), ['Recorded']);

    const line = await speakWhole(page, 'Hello.', 120000);
    assert.match(line, new RegExp('^' + before.name + ' · time to first audio \\d+\\.\\d\\d s · made in \\d+\\.\\d\\d s · seed \\d+$'));
    assert.equal(requests.length, 1);
    assert.equal(requests[0].voice, 'Recorded');
    assert.equal(requests[0].stream_format, 'sse');
    // Audio came: the player holds some of it and can play and save it.
    const [, seconds] = (await page.locator('.wave-slider').getAttribute('aria-valuetext')).match(/ of (\d+\.\d) seconds$/);
    assert.ok(Number(seconds) > 0, seconds);
    assert.equal(await page.locator('.play-button').isEnabled(), true);
    assert.equal(await page.locator('.save-button').isEnabled(), true);
    assert.equal(await page.locator('#panel-speak .form-error').isHidden(), true);
  });
});
