// The speak panel's voice maker as the scripts of models that make voices from recordings
// drive it: found open with no voice yet, given a recording from the fake microphone, and a
// voice added, chosen and spoken with.
import assert from 'node:assert/strict';
import { until } from './browser.mjs';

// Waits for the page and its voice maker, which opens by itself while the model has no voice;
// the maker's parts.
export async function emptyMaker(page) {
  await page.waitForFunction(() => document.title.startsWith('Vosquet '));
  const maker = page.locator('.voice-maker');
  await until(() => maker.isVisible(), 30000, 'the voice maker');
  assert.notEqual(await maker.getAttribute('open'), null);
  const voice = page.locator('#panel-speak select[name=voice]');
  assert.deepEqual(await voice.locator('option').allInnerTexts(), ['No voice yet']);
  assert.equal(await page.locator('#panel-speak .voice-about').innerText(), 'Make one from a recording below.');
  return {
    maker,
    voice,
    input: maker.locator('.audio-input'),
    error: maker.locator(':scope > .error'),
    status: maker.locator('.status'),
    add: page.locator('.add-voice-button'),
  };
}

// Records at least `seconds` from the fake microphone into the maker's input.
export async function recordVoice({ input }, seconds = 1.5) {
  await input.locator('.record-button').click();
  await until(async () => /^Recording, \d+\.\d s$/.test(await input.locator('.recording-text').innerText()), 30000, 'recording');
  assert.equal(await input.locator('.record-button').innerText(), 'Stop recording');
  await until(async () => parseFloat((await input.locator('.recording-text').innerText()).slice(11)) >= seconds, 30000, `${seconds} s`);
  await input.locator('.record-button').click();
  await until(async () => /^Recording, \d+\.\d s$/.test(await input.locator('.given-label').innerText()), 30000, 'the recording given');
  assert.deepEqual(await input.locator('.actions button:visible').allInnerTexts(), ['Another file', 'Record', 'Remove']);
}

// Names the voice (blanks around it are dropped) and adds it: the maker says so, and the voice
// is chosen in the list.
export async function addVoice(page, { add, status, voice }, name, ms = 30000) {
  await page.fill('#voice-name', name);
  await add.click();
  await until(async () => (await status.innerText()).startsWith('Added '), ms, 'the voice added');
  const trimmed = name.trim();
  assert.equal(await status.innerText(), `Added ${trimmed}, chosen above.`);
  assert.equal(await page.locator('#voice-name').inputValue(), '');
  assert.equal(await voice.inputValue(), trimmed);
}

// Speaks the text and waits until the speech came whole; the meta line.
export async function speakWhole(page, text, ms = 30000) {
  await page.fill('#speak-text', text);
  await page.click('.speak-button');
  const meta = page.locator('#panel-speak .result .meta');
  await until(async () => /· seed \d+/.test(await meta.innerText()), ms, 'speech');
  return meta.innerText();
}
