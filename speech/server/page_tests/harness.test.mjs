// The harness itself: the page opens in headless Chromium under its policy, and what the
// harness must catch (a CSP violation, a console error) is caught.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, assertNoProblems, withPage, serverJson, pageUrl, until } from './browser.mjs';

test('the page opens with its policy and no problem', async () => {
  await withPage(async ({ page, response }) => {
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'], /default-src 'none'; script-src 'self'/);
    assert.match(await page.title(), /^Vosquet/);
  });
});

test('an inline script is a CSP violation, and a console error is a problem', async () => {
  const browser = await launch();
  try {
    const { page, problems } = await openPage(browser);
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.ran = true';
      document.head.append(s);
    });
    await page.evaluate(() => console.error('a planted error'));
    // The page reports both when it gets to them, later on a loaded machine.
    await until(
      () => problems.some((p) => /CSP violation: script-src/.test(p)) && problems.some((p) => /a planted error/.test(p)),
      20000,
      'the violation and the error',
    ).catch(() => {});
    assert.equal(await page.evaluate(() => window.ran), undefined);
    assert.ok(problems.some((p) => /CSP violation: script-src/.test(p)), problems.join('\n'));
    assert.ok(problems.some((p) => /a planted error/.test(p)), problems.join('\n'));
    assert.throws(() => assertNoProblems(problems), /the page had problems/);
    assertNoProblems(problems, [/CSP violation/, /Content Security Policy/, /a planted error/]);
  } finally {
    await browser.close();
  }
});

test('the fake microphone gives audio', async () => {
  await withPage(async ({ page }) => {
    const level = await page.evaluate(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const context = new AudioContext();
      const analyser = context.createAnalyser();
      context.createMediaStreamSource(stream).connect(analyser);
      const data = new Float32Array(analyser.fftSize);
      let peak = 0;
      // Up to 20 s: a loaded machine may start the audio late.
      for (let i = 0; i < 400 && peak === 0; i++) {
        await new Promise((r) => setTimeout(r, 50));
        analyser.getFloatTimeDomainData(data);
        for (const v of data) peak = Math.max(peak, Math.abs(v));
      }
      stream.getTracks().forEach((t) => t.stop());
      await context.close();
      return peak;
    });
    assert.ok(level > 0, `the microphone was silent`);
  });
});

test('the server answers the page routes from Node too', async () => {
  const { status, body } = await serverJson('/speech/models');
  assert.equal(status, 200);
  assert.ok(Array.isArray(body.catalog.models));
  assert.ok(pageUrl.startsWith('http://127.0.0.1:'));
});
