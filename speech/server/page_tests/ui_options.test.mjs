// serve: tiny-tts tiny-asr tiny-vad --threads 1 --asr.language en --asr.prompt Names --vad.min-silence-duration-ms 2500
// The option fields built from the models' info with the server's defaults: hints, ranges,
// lists, the voice suggested by the text's script, and what a form sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, assertNoProblems, recordTranscriptionForms, testWav, until } from './browser.mjs';

async function ready(page) {
  await page.waitForFunction(() => document.title.startsWith('Vosquet '));
  await page.waitForSelector('#panel-speak .speak-form:not([hidden])');
}

const field = (page, panel, name) => page.locator(`#panel-${panel} [data-field="${name}"]`);
const hint = (page, panel, name) => field(page, panel, name).locator('.hint').first().textContent();

test('speak fields: hints and ranges, grouped voices, and the voice the text suggests', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    assert.equal(await hint(page, 'speak', 'seed'), 'drawn for each request when empty');
    assert.equal(await field(page, 'speak', 'seed').locator('input').getAttribute('max'), null);
    assert.equal(await hint(page, 'speak', 'top_k'), 'default 20, 0 or more');
    assert.deepEqual(await field(page, 'speak', 'top_k').locator('input').evaluate((i) => [i.min, i.max, i.step]), ['0', '', '1']);
    assert.equal(await hint(page, 'speak', 'temperature'), 'default 0.9, above 0');
    assert.equal(await field(page, 'speak', 'temperature').locator('input').getAttribute('step'), 'any');
    assert.equal(await hint(page, 'speak', 'max_seconds'), 'above 0, up to 0.016');
    assert.equal(await field(page, 'speak', 'do_sample').locator('input[type=checkbox]').isChecked(), true);
    assert.equal(await field(page, 'speak', 'instructions').locator('textarea').count(), 1);
    // The common options are in view, the others under More options.
    const more = page.locator('#panel-speak .more-options');
    assert.equal(await more.locator('[data-field="top_k"]').count(), 1);
    assert.equal(await more.locator('[data-field="seed"]').count(), 0);
    assert.equal(await field(page, 'speak', 'top_k').locator('label').textContent(), 'Top k');
    assert.equal(await field(page, 'speak', 'max_seconds').locator('label').textContent(), 'Max seconds');

    const voice = field(page, 'speak', 'voice').locator('select');
    assert.deepEqual(await voice.locator('optgroup').evaluateAll((g) => g.map((x) => [x.label, x.querySelector('option').value])),
      [['Chinese', 'vivian'], ['English', 'aiden']]);
    // A required list has no default entry; the language list has one.
    assert.equal(await voice.locator('option').count(), 2);
    assert.deepEqual(await field(page, 'speak', 'language').locator('option').allInnerTexts(),
      ['Default (auto)', 'English', 'Chinese']);
    await voice.selectOption('aiden');
    assert.equal(await field(page, 'speak', 'voice').locator('.voice-about').innerText(), 'voice 0');
    // A chosen voice stays whatever the text; on a fresh page the script suggests one.
    await page.fill('#speak-text', '你好');
    assert.equal(await voice.inputValue(), 'aiden');
    await page.reload();
    await ready(page);
    await page.fill('#speak-text', 'Hello');
    assert.equal(await voice.inputValue(), 'aiden');
    await page.fill('#speak-text', '你好');
    assert.equal(await voice.inputValue(), 'vivian');
    assert.equal(await field(page, 'speak', 'voice').locator('.voice-about').innerText(), 'voice 1');
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});

test('server defaults: the hints say so, a list offers the own default, and an emptied prompt is sent empty', async () => {
  const browser = await launch();
  try {
    await recordTranscriptionForms(browser);
    const { page, problems } = await openPage(browser);
    await ready(page);
    await page.click('#tab-transcribe');
    const language = field(page, 'transcribe', 'language');
    const entries = await language.locator('option').allInnerTexts();
    assert.deepEqual(entries.slice(0, 2), ['Default (English)', 'auto']);
    assert.equal(await hint(page, 'transcribe', 'language'), 'default set when the server started');
    const prompt = field(page, 'transcribe', 'prompt').locator('textarea');
    assert.equal(await prompt.inputValue(), 'Names');
    assert.equal(await hint(page, 'transcribe', 'prompt'), 'default set when the server started');
    // A restricted form holds only its options, all in view.
    assert.equal(await page.locator('#panel-transcribe .more-options').isHidden(), true);
    assert.deepEqual(await page.locator('#panel-transcribe .options [data-field]').evaluateAll((l) => l.map((f) => f.dataset.field)),
      ['language', 'prompt']);

    await page.setInputFiles('#panel-transcribe .file-input', testWav);
    const copy = page.locator('#panel-transcribe .copy-button');
    const button = page.locator('.transcribe-button');
    await until(() => button.isEnabled(), 30000, 'Transcribe enabled');
    await button.click();
    await until(() => copy.isVisible(), 60000, 'the first transcript');
    await prompt.fill('');
    await language.locator('select').selectOption('auto');
    await button.click();
    await until(async () => (await page.evaluate(() => window.sentForms.length)) === 2 && await copy.isVisible(), 60000,
      'the second transcript');
    // The text fields only: the file's entry holds its size.
    const forms = (await page.evaluate(() => window.sentForms)).map((form) => form.filter(([, v]) => typeof v === 'string'));
    assert.deepEqual(forms[0], [['chunking_strategy', 'auto'], ['response_format', 'verbose_json']]);
    assert.deepEqual(forms[1], [['language', 'auto'], ['prompt', ''], ['chunking_strategy', 'auto'], ['response_format', 'verbose_json']]);

    // The Live pause takes the detection model's server default, and the range widens to it.
    await page.click('#tab-live');
    const pause = page.locator('#live-pause');
    assert.deepEqual([await pause.inputValue(), await pause.getAttribute('min'), await pause.getAttribute('max')],
      ['2500', '100', '2500']);
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});
