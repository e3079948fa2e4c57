// serve: tiny-tts tiny-asr --threads 1
// The page's frame: title and header, both palettes, the tabs with their keyboard pattern and
// the stored tab, and the pickers' labels, badges and buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, assertNoProblems, serverJson, pageUrl } from './browser.mjs';

async function ready(page) {
  await page.waitForFunction(() => document.title.startsWith('Vosquet '));
}

test('the title, the header, the pickers and the catalogue as the server gives them', async () => {
  const { body: state } = await serverJson('/speech/models');
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    assert.equal(await page.title(), 'Vosquet ' + state.catalog.version);
    assert.equal(await page.locator('#where').innerText(), 'on ' + new URL(pageUrl).host);
    assert.equal(await page.locator('#notice').isHidden(), true);
    const gb = (bytes) => (bytes / 1e9).toFixed(2) + ' GB';
    const speak = page.locator('#panel-speak .picker-button');
    const tts = state.synthesis.held;
    assert.equal(await speak.getAttribute('aria-label'),
      'Model to speak with: ' + (tts.name ?? tts.path.split('/').pop()) + ', ' + gb(tts.model.file_bytes) + '. Choose one');
    assert.equal(await page.locator('#panel-speak .picker .role').innerText(), 'Speak with');

    // Detection: none held, its own words.
    await page.click('#tab-transcribe');
    const detection = page.locator('#panel-transcribe [data-task=detection] .picker-button');
    assert.equal(await detection.getAttribute('aria-label'), 'Model to find speech with: none. Choose one');
    assert.equal((await detection.innerText()).trim(), 'None');
    assert.equal(await page.locator('#panel-transcribe [data-task=recognition] .role').innerText(), 'Transcribe with');

    // The recognition dialog: the held item is in use and has no button; the others name what they do.
    await page.click('#panel-transcribe [data-task=recognition] .picker-button');
    const dialog = page.locator('#panel-transcribe [data-task=recognition] dialog');
    assert.equal(await dialog.locator('.dialog-title').innerText(), 'Models to transcribe with');
    const items = await dialog.locator('.catalog-item').evaluateAll((list) => list.map((li) => ({
      name: li.querySelector('.item-name').textContent,
      inUse: !li.querySelector('.in-use').hidden,
      button: li.querySelector('.use-button')?.textContent ?? null,
      meta: li.querySelector('.item-meta').textContent,
    })));
    const recognition = state.catalog.models.filter((m) => m.task === 'recognition');
    assert.equal(items.length, recognition.reduce((n, m) => n + m.files.length, 0));
    const held = items.find((i) => i.name === state.recognition.held.name);
    assert.deepEqual([held.inUse, held.button], [true, null]);
    for (const item of items.filter((i) => i !== held)) {
      assert.equal(item.inUse, false);
      assert.match(item.button, /^(Use|Resume and use|Fetch and use)$/);
      assert.match(item.meta, / GB · (fetched|not fetched yet|\d+ MB of it fetched)$/);
    }
    const foot = dialog.locator('.dialog-foot');
    assert.equal(await foot.getAttribute('title'), state.catalog.directory);
    assert.match(await foot.innerText(), /^Fetched into (…\/)?/);
    // A click on the backdrop closes it.
    await page.mouse.click(3, 3);
    await page.waitForFunction(() => !document.querySelector('#panel-transcribe dialog').open);
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});

test('both palettes follow the system colour scheme', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    const colours = () => page.evaluate(() => {
      const s = getComputedStyle(document.body);
      const card = getComputedStyle(document.querySelector('#panel-speak'));
      return [s.backgroundColor, s.color, card.backgroundColor];
    });
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await colours(), ['rgb(244, 245, 247)', 'rgb(27, 31, 36)', 'rgb(255, 255, 255)']);
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await colours(), ['rgb(16, 18, 22)', 'rgb(231, 233, 237)', 'rgb(25, 28, 33)']);
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    assert.equal(accent, '#7aa5ff');
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});

test('the tabs: arrows wrap, Home and End, one focusable tab, the tab stored and a stale one ignored', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await ready(page);
    const shown = () => page.evaluate(() => ({
      selected: document.querySelector('[role=tab][aria-selected=true]').id,
      focusable: [...document.querySelectorAll('[role=tab]')].filter((t) => t.tabIndex === 0).map((t) => t.id),
      panels: [...document.querySelectorAll('[role=tabpanel]')].filter((p) => !p.hidden).map((p) => p.id),
      focused: document.activeElement.id,
    }));
    assert.deepEqual((await shown()).selected, 'tab-speak');
    await page.focus('#tab-speak');
    const steps = [
      ['ArrowLeft', 'tab-live'], ['ArrowLeft', 'tab-transcribe'], ['ArrowRight', 'tab-live'], ['ArrowRight', 'tab-speak'],
      ['End', 'tab-live'], ['Home', 'tab-speak'], ['ArrowRight', 'tab-transcribe'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      const s = await shown();
      assert.deepEqual(s, { selected: want, focusable: [want], panels: [want.replace('tab-', 'panel-')], focused: want }, key);
    }
    // The pickers moved along: the transcribe panel holds the recognition and detection pickers.
    assert.equal(await page.locator('#panel-transcribe .picker').count(), 2);
    assert.equal(await page.locator('#panel-live .picker').count(), 0);
    await page.reload();
    await ready(page);
    assert.equal((await shown()).selected, 'tab-transcribe');
    await page.evaluate(() => localStorage.setItem('Vosquet tab', 'tab-gone'));
    await page.reload();
    await ready(page);
    assert.equal((await shown()).selected, 'tab-speak');
    assertNoProblems(problems);
  } finally {
    await browser.close();
  }
});
