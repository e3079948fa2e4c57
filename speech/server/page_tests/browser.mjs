// The page tests' browser: Debian's Chromium, headless, driven by playwright-core through its
// executable path, with a fresh profile and Chromium's fake microphone. Every page opened here
// collects its console errors, uncaught exceptions, failed requests and CSP violations, and a
// test fails on any of them unless it expects them.
//
// The gtest that runs a script (speech/server/page_test.cpp) gives it, in the environment:
//   SPEECH_PAGE_URL      the page's address, "http://127.0.0.1:PORT/"
//   TOVAMI_CHROMIUM      Chromium's executable
//   TOVAMI_NODE_MODULES  where playwright-core is
//   SPEECH_TEST_WAV      a WAVE file of espeak-ng speech, the fake microphone's input
//   SPEECH_TEST_FILES    a folder of the test's own, removed afterwards
//   SPEECH_TEST_HOST     the loopback model host, which serves the catalogue's files
// A line "// serve: WORD ..." among a script's first 20 lines names what its server holds:
// catalogue names (tiny-asr, tiny-asr-slow, tiny-tts, tiny-vad; mislabelled is a detection
// file that the catalogue calls recognition, so its swap fails), or tts-file:PATH,
// asr-file:PATH, vad-file:PATH, irodori-file:PATH (Irodori-TTS, no voice yet) for a tiny model
// written at PATH under the test's folder (a path may hold "<b>"), or stand-in-speaker (the
// stand-in family that makes voices from recordings). Without the line the server starts with
// --open and no model.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

const require = createRequire(import.meta.url);
const modules = process.env.TOVAMI_NODE_MODULES;
const { chromium } = require(modules ? path.join(modules, 'playwright-core') : 'playwright-core');

export const pageUrl = process.env.SPEECH_PAGE_URL ?? 'http://127.0.0.1:8080/';
export const testWav = process.env.SPEECH_TEST_WAV ?? '';
export const testFiles = process.env.SPEECH_TEST_FILES ?? tmpdir();
export const modelHost = process.env.SPEECH_TEST_HOST ?? '';

// Starts Chromium with a profile folder of its own (removed by close()). `wav` feeds the fake
// microphone; without one Chromium's fake device plays a beep.
export async function launch({ wav = testWav, args = [] } = {}) {
  const profile = mkdtempSync(path.join(testFiles, 'chromium-profile-'));
  const flags = [
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-dev-shm-usage',
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    ...(wav ? [`--use-file-for-fake-audio-capture=${wav}`] : []),
    ...args,
  ];
  // Root has no user namespaces for Chromium's sandbox here.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TOVAMI_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: flags,
    acceptDownloads: true,
    permissions: ['microphone', 'clipboard-read', 'clipboard-write'],
  });
  // Playwright's 30 s for an action, a wait or a navigation is short for Chromium on a machine
  // that runs the whole suite at once.
  context.setDefaultTimeout(60000);
  const browser = {
    context,
    profile,
    async close() {
      try {
        await context.close();
      } finally {
        rmSync(profile, { recursive: true, force: true });
      }
    },
  };
  return browser;
}

// Opens a page of the browser at the address and records what goes wrong on it:
// `problems` lists console errors, uncaught exceptions, failed requests and CSP violations.
export async function openPage(browser, url = pageUrl, { waitUntil = 'load' } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.stack ?? error.message}`));
  page.on('requestfailed', (request) => {
    const failure = request.failure()?.errorText ?? '';
    // A stream the page itself aborts (a cancelled load or speech) is no fault.
    if (failure === 'net::ERR_ABORTED') return;
    problems.push(`request failed: ${request.method()} ${request.url()} ${failure}`);
  });
  // CSP violations reach the page as events before (or without) a console message.
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`CSP violation: ${event.violatedDirective} blocked ${event.blockedURI || 'inline'}`);
    });
  });
  const response = await page.goto(url, { waitUntil });
  return { page, problems, response };
}

// The model picker of a task ("recognition", "synthesis", "detection") on a page.
export const picker = (page, task) => page.locator(`.picker[data-task="${task}"]`);

// Opens a page on its transcribe tab, once the recognition picker is there.
export async function openTranscribe(browser) {
  const opened = await openPage(browser);
  await opened.page.locator('#tab-transcribe').click();
  await picker(opened.page, 'recognition').locator('.picker-button').waitFor();
  return opened;
}

// Makes the browser's pages keep, in window.sentForms, every form they post to
// /v1/audio/transcriptions: a list of [name, value] with a file's size for its value.
export async function recordTranscriptionForms(browser) {
  await browser.context.addInitScript(() => {
    window.sentForms = [];
    const send = window.fetch;
    window.fetch = function (resource, init) {
      if (String(resource).endsWith('/v1/audio/transcriptions') && init?.body instanceof FormData) {
        window.sentForms.push([...init.body.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : v.size]));
      }
      return send.call(this, resource, init);
    };
  });
}

// Fails with every problem the page had, less those the test expects (each a RegExp).
export function assertNoProblems(problems, expected = []) {
  const left = problems.filter((p) => !expected.some((e) => e.test(p)));
  assert.deepEqual(left, [], `the page had problems:\n${left.join('\n')}`);
}

// Runs `body` with a fresh browser and a page open at the address, checks that the page had no
// problems, and closes the browser in every outcome.
export async function withPage(body, { url = pageUrl, wav = testWav, expected = [], args = [] } = {}) {
  const browser = await launch({ wav, args });
  try {
    const opened = await openPage(browser, url);
    await body({ ...opened, browser });
    assertNoProblems(opened.problems, expected);
  } finally {
    await browser.close();
  }
}

// The server's JSON at a path of the page's origin, read from Node (not through the page).
export async function serverJson(route, init) {
  const response = await fetch(new URL(route, pageUrl), init);
  return { status: response.status, headers: response.headers, body: await response.json() };
}

// How fast the model host sends files whose name holds "slow" (tiny-asr-slow): bytes every
// 100 ms, 0 for at once. With `hold`, it sends none past that many bytes until the next call,
// so a fetch stays under way for as long as a test needs it, however loaded the machine.
export async function setDownloadSpeed(bytesPer100ms, { hold = 0 } = {}) {
  const response = await fetch(new URL(`control/slow?piece=${bytesPer100ms}&hold=${hold}`, modelHost));
  assert.equal(response.status, 200);
}

// Waits until `condition` (sync or async) is true, polling every 50 ms; fails after `ms`.
export async function until(condition, ms = 20000, what = 'the condition') {
  const end = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
