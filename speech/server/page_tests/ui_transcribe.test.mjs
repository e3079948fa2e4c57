// serve: tiny-asr --threads 1
// The Transcribe panel: a WAVE of espeak-ng speech transcribed whole; a 90-s file refused
// before any request without a detection model; with one (loaded from its picker), a 30-minute
// file sent as three pieces by regions, their texts joined.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { rmSync, writeFileSync } from 'node:fs';
import { launch, openPage, assertNoProblems, recordTranscriptionForms, serverJson, until, testWav, testFiles } from './browser.mjs';
import { readWave, writeLongWave } from './waves.mjs';

test('transcribing a recording, the 60-s rule, and 30 minutes in three pieces', async () => {
  const { body: state } = await serverJson('/speech/models');
  const model = state.recognition.held.model.name;
  const browser = await launch();
  const long = path.join(testFiles, 'long.wav');
  const short = path.join(testFiles, 'ninety.wav');
  try {
    await recordTranscriptionForms(browser);
    const { page, problems } = await openPage(browser);
    await page.waitForFunction(() => document.title.startsWith('Vosquet '));
    await page.click('#tab-transcribe');
    const requests = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/v1/audio/transcriptions')) requests.push(r);
    });
    // What each form held, as the page handed it to fetch: [name, text or file size].
    const forms = () => page.evaluate(() => window.sentForms);
    const button = page.locator('.transcribe-button');
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.getAttribute('title'), 'Give the audio first');
    assert.equal(await page.locator('.regions-hint').innerText(),
      'Without one, audio up to 60 s is transcribed whole; longer audio needs one, such as silero-vad.');
    assert.equal(await page.locator('#panel-transcribe .drop-text').innerText(), 'Drop an audio file here, or');

    // The espeak-ng speech, transcribed whole.
    await page.setInputFiles('#panel-transcribe .file-input', testWav);
    await until(async () => /^spoken\.wav, \d+\.\d s$/.test(await page.locator('#panel-transcribe .given-label').innerText()),
      30000, 'the file\'s label');
    assert.equal(await page.locator('#panel-transcribe .choose-button').innerText(), 'Another file');
    await button.click();
    const copy = page.locator('#panel-transcribe .copy-button');
    await until(() => copy.isVisible(), 60000, 'the transcript');
    assert.equal(requests.length, 1);
    const [firstForm] = await forms();
    assert.deepEqual(firstForm.map(([name]) => name), ['file', 'response_format']);
    assert.equal(firstForm[1][1], 'verbose_json');
    const text = await page.locator('#panel-transcribe .final-text').innerText();
    assert.notEqual(text.trim(), '');
    assert.match(await page.locator('#panel-transcribe .transcript-meta').innerText(),
      new RegExp('\\d\\.\\d s of audio in \\d+\\.\\d s · ' + model + '$'));

    // A file the browser cannot decode: said at the audio input, nothing sent.
    const junk = path.join(testFiles, 'junk.mp3');
    writeFileSync(junk, 'not audio at all');
    await page.setInputFiles('#panel-transcribe .file-input', junk);
    await button.click();
    const inputError = page.locator('#panel-transcribe .audio-input .error');
    await until(() => inputError.isVisible(), 20000, 'the decoding failure');
    assert.equal(await inputError.innerText(),
      'The browser cannot decode this file as audio. Give a WAVE, MP3, AAC, FLAC or Ogg file.');
    assert.equal(await page.locator('#panel-transcribe .form-error').isHidden(), true);
    assert.equal(requests.length, 1);

    // 90 s without a detection model: refused by the page, nothing sent.
    writeLongWave(short, 16000, 90);
    await page.setInputFiles('#panel-transcribe .file-input', short);
    await button.click();
    const error = page.locator('#panel-transcribe .form-error');
    await until(() => error.isVisible(), 20000, 'the refusal');
    assert.equal(await error.innerText(), 'This audio is 1:30 long. Without a detection model, audio up to 60 s is ' +
      'transcribed whole; choose one, such as silero-vad, to transcribe longer audio by the regions where someone speaks.');
    assert.equal(requests.length, 1);

    // A detection model from its picker.
    await page.click('#panel-transcribe [data-task=detection] .picker-button');
    const item = page.locator('#panel-transcribe [data-task=detection] .catalog-item', { hasText: 'tiny-vad' });
    await item.locator('.use-button').click();
    const detection = page.locator('#panel-transcribe [data-task=detection] .picker-button');
    await until(async () => (await detection.getAttribute('aria-label')).startsWith('Model to find speech with: tiny-vad, '),
      60000, 'the detection model in place');
    assert.equal(await page.locator('.regions-hint').innerText(), 'The audio is transcribed a region at a time, where someone speaks.');

    // 30 minutes at 16 kHz: three pieces, each by regions.
    const speech = readWave(testWav);
    assert.equal(speech.rate, 16000);
    writeLongWave(long, 16000, 1800, speech.samples, [100, 740, 1500]);
    await page.setInputFiles('#panel-transcribe .file-input', long);
    await until(async () => (await page.locator('#panel-transcribe .given-label').innerText()).startsWith('long.wav'),
      30000, 'the long file given');
    const statuses = new Set();
    const watch = setInterval(async () => {
      try {
        statuses.add(await page.locator('#panel-transcribe .status').innerText());
      } catch {
        // The page may be between states.
      }
    }, 50);
    await button.click();
    await until(async () => requests.length === 4 && await copy.isVisible(), 240000, 'the three pieces');
    clearInterval(watch);
    const pieces = (await forms()).slice(1);
    assert.equal(pieces.length, 3);
    for (const form of pieces) {
      assert.deepEqual(form.slice(1), [['chunking_strategy', 'auto'], ['response_format', 'verbose_json']]);
      assert.equal(form[0][0], 'file');
      assert.ok(form[0][1] <= 44 + 24000000, String(form[0][1]));
    }
    // Each cut lies in the last 8 s of its 12.5 minutes, in the quiet between the speech.
    assert.ok(pieces.slice(0, 2).every((form) => form[0][1] > 44 + 24000000 - 2 * 8 * 16000));
    assert.ok([...statuses].some((s) => /^Transcribing, \d+:\d\d of 30:00 done$/.test(s)), [...statuses].join('|'));
    const joined = await page.locator('#panel-transcribe .final-text').innerText();
    assert.ok(!joined.includes('  '), joined);
    assert.match(await page.locator('#panel-transcribe .transcript-meta').innerText(), /30:00 of audio in /);
    assertNoProblems(problems);
  } finally {
    await browser.close();
    rmSync(long, { force: true });
    rmSync(short, { force: true });
  }
});
