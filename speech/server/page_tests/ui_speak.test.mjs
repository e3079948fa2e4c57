// serve: tiny-tts tiny-asr --threads 1
// The Speak panel against the tiny synthesis model: streamed, played, saved as WAVE, handed to
// Transcribe and transcribed there; the page's own refusal and the server's at its field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launch, openPage, assertNoProblems, serverJson, until } from './browser.mjs';

async function ready(page) {
  await page.waitForFunction(() => document.title.startsWith('Vosquet '));
  await page.waitForSelector('#panel-speak .speak-form:not([hidden])');
}

function speechRequests(page) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/v1/audio/speech')) bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}

test('speech streams and plays, saves as a WAVE and goes to Transcribe, which transcribes it', async () => {
  const { body: state } = await serverJson('/speech/models');
  const model = state.synthesis.held.model;
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    const bodies = speechRequests(page);

    await page.fill('#speak-text', '   ');
    await page.click('.speak-button');
    const textError = page.locator('[data-field=input] .error');
    assert.equal(await textError.innerText(), 'Write the text to speak.');
    assert.equal(await page.locator('#speak-text').getAttribute('aria-invalid'), 'true');
    assert.equal(bodies.length, 0);

    await page.fill('#speak-text', '  Hello there.');
    assert.equal(await textError.isHidden(), true);
    await page.keyboard.press('Control+Enter');
    const meta = page.locator('#panel-speak .result .meta');
    await until(async () => (await meta.innerText()) !== '', 60000, 'the meta line');
    assert.equal(bodies.length, 1);
    assert.equal(bodies[0].input, '  Hello there.');
    assert.equal(bodies[0].response_format, 'pcm');
    assert.equal(bodies[0].stream_format, 'sse');
    // Fields left as they came send nothing; the voice list always names one.
    assert.deepEqual(Object.keys(bodies[0]).filter((k) => k !== 'voice').sort(), ['input', 'response_format', 'stream_format']);
    const line = await meta.innerText();
    assert.match(line, new RegExp('^' + model.name + ' · time to first audio \\d+\\.\\d\\d s · made in \\d+\\.\\d\\d s · seed \\d+'));
    assert.equal(await page.locator('.speak-button').isVisible(), true);
    assert.equal(await page.locator('#panel-speak .stop-button').isHidden(), true);
    assert.equal(await page.locator('.save-button').isEnabled(), true);

    // Played through from the start to its end.
    const play = page.locator('.play-button');
    await until(async () => (await play.innerText()) === 'Play', 30000, 'the live playing to end');
    // The tiny model's speech is short: the labels are watched rather than read after the click.
    await page.evaluate(() => {
      const button = document.querySelector('.play-button');
      window.playLabels = [];
      // Each record's added text is the label as it was then: a busy machine can deliver
      // "Pause" and "Play" in one batch, after both changes.
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.playLabels.push(n.textContent);
      }).observe(button, { childList: true, subtree: true });
    });
    await play.click();
    await until(async () => {
      const labels = await page.evaluate(() => window.playLabels);
      return labels.includes('Pause') && labels[labels.length - 1] === 'Play';
    }, 30000, 'the replay to start and end');
    const [position, duration] = (await page.locator('#panel-speak .time').innerText()).split(' / ');
    assert.equal(position, duration);
    assert.match(await page.locator('.wave-slider').getAttribute('aria-valuetext'), /^(\d+\.\d) of \1 seconds$/);

    // Saved: a WAVE of one channel of 16-bit samples at the model's rate.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.save-button')]);
    assert.equal(download.suggestedFilename(), 'speech.wav');
    const wave = readFileSync(await download.path());
    assert.equal(wave.toString('latin1', 0, 4), 'RIFF');
    assert.equal(wave.toString('latin1', 8, 16), 'WAVEfmt ');
    assert.deepEqual([wave.readUInt16LE(20), wave.readUInt16LE(22), wave.readUInt32LE(24), wave.readUInt16LE(34)],
      [1, 1, model.sample_rate, 16]);
    assert.equal(wave.readUInt32LE(40), wave.length - 44);
    assert.equal(wave.readUInt32LE(4), wave.length - 8);
    assert.ok(wave.length > 44 + 2 * 100);
    const samples = [];
    for (let at = 44; at < wave.length; at += 2) samples.push(wave.readInt16LE(at));
    assert.ok(samples.some((s) => s !== 0), 'the speech is not silent');

    // Handed over: the Transcribe tab opens with it, and transcribes it.
    await page.click('.handover-button');
    assert.equal(await page.locator('#tab-transcribe').getAttribute('aria-selected'), 'true');
    const label = page.locator('#panel-transcribe .given-label');
    await until(async () => /^Speech of .+, \d+\.\d s$/.test(await label.innerText()), 30000, 'the label with its length');
    assert.ok((await label.innerText()).startsWith('Speech of ' + model.name + ', '));
    await page.click('.transcribe-button');
    const copy = page.locator('#panel-transcribe .copy-button');
    await until(async () => await copy.isVisible() ||
      (await page.locator('#panel-transcribe .final-text').innerText()) === '(no speech)', 60000, 'the transcript');
    assert.match(await page.locator('#panel-transcribe .transcript-meta').innerText(),
      new RegExp(' of audio in .* · ' + state.recognition.held.model.name));
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});

test('a refusal that names an option is shown at its field, which opens More options', async () => {
  const { body: state } = await serverJson('/speech/models');
  const options = state.synthesis.held.model.options;
  const common = new Set(['voice', 'language', 'speed', 'seed', 'instructions', 'prompt']);
  const pick = options.find((o) => o.steers && !common.has(o.name) && o.type === 'int' && typeof o.minimum === 'number');
  assert.ok(pick, 'an int option with a minimum under More options');
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    const details = page.locator('#panel-speak .more-options');
    assert.equal(await details.getAttribute('open'), null);
    const field = page.locator(`#panel-speak [data-field="${pick.name}"]`);
    await details.locator('summary').click();
    await field.locator('input').fill(String(pick.minimum - 1));
    await details.locator('summary').click();
    await page.fill('#speak-text', 'Hello.');
    await page.click('.speak-button');
    const error = field.locator('.error');
    await until(() => error.isVisible(), 30000, 'the error at the field');
    assert.notEqual(await error.innerText(), '');
    assert.equal(await field.locator('input').getAttribute('aria-invalid'), 'true');
    assert.notEqual(await details.getAttribute('open'), null);
    assert.equal(await page.locator('#panel-speak .form-error').isHidden(), true);
    assert.equal(await page.locator('#panel-speak .result').isHidden(), true);
    assertNoProblems(problems, [/status of 400/]);
  } finally {
    await browser.close();
  }
});
