import assert from 'node:assert/strict';
import { test } from 'node:test';
import { choiceLabel, fieldValue, hintText, optionLabel, rangeText, withServerDefaults } from '../../page/options.js';

test('labels', () => {
  for (const [name, want] of [['voice', 'Voice'], ['max_seconds', 'Max seconds'], ['top_k', 'Top k'], ['x', 'X']]) {
    assert.equal(optionLabel(name), want);
  }
});

test('server defaults replace the model\'s and keep it beside them', () => {
  const info = { options: [{ name: 'speed', type: 'float', default: 1 }, { name: 'voice', type: 'string', default: 'a' },
    { name: 'seed', type: 'int' }] };
  const merged = withServerDefaults(info, { speed: 1.2 });
  assert.deepEqual(merged.map((o) => [o.name, o.default, o.own, o.server]),
    [['speed', 1.2, 1, true], ['voice', 'a', 'a', false], ['seed', undefined, undefined, false]]);
  assert.deepEqual(withServerDefaults(undefined, undefined), []);
});

test('ranges', () => {
  const cases = [
    [{ minimum: 0, maximum: 2 }, '0 to 2'],
    [{ minimum: 0, maximum: 2147483647 }, '0 or more'],
    [{ minimum: 1 }, '1 or more'],
    [{ exclusive_minimum: 0 }, 'above 0'],
    [{ exclusive_minimum: 0, maximum: 1 }, 'above 0, up to 1'],
    [{ maximum: 10 }, 'up to 10'],
    [{ minimum: -1e6, maximum: 1e6 }, ''],
    [{ minimum: -2147483648, maximum: 3 }, 'up to 3'],
    [{ minimum: 0.5, maximum: 999999 }, '0.5 to 999999'],
    [{}, ''],
  ];
  for (const [o, want] of cases) assert.equal(rangeText({ name: 'x', type: 'float', ...o }), want, JSON.stringify(o));
});

test('hints', () => {
  const cases = [
    [{ name: 'seed', type: 'int', minimum: 0, maximum: 2147483647 }, 'drawn for each request when empty'],
    [{ name: 'seed', type: 'int', default: 42, server: true, minimum: 0, maximum: 2147483647 },
      'default 42, set when the server started, 0 or more'],
    [{ name: 'top_k', type: 'int', default: 50, minimum: 0, maximum: 2147483647 }, 'default 50, 0 or more'],
    [{ name: 'speed', type: 'float', default: 1, exclusive_minimum: 0, maximum: 4 }, 'default 1, above 0, up to 4'],
    [{ name: 'speed', type: 'float', default: 1.3, server: true }, 'default 1.3, set when the server started'],
    [{ name: 'steps', type: 'int', minimum: 1, maximum: 100 }, '1 to 100'],
    [{ name: 'voice', type: 'string', default: 'anna', server: true }, 'default set when the server started'],
    [{ name: 'greedy', type: 'bool', default: true, server: true }, 'default set when the server started'],
    [{ name: 'voice', type: 'string', default: 'anna' }, ''],
    [{ name: 'greedy', type: 'bool', default: false }, ''],
  ];
  for (const [o, want] of cases) assert.equal(hintText(o), want, JSON.stringify(o));
});

test('what a field sends: nothing when left as it came', () => {
  const prompt = { name: 'prompt', type: 'string', default: 'Names: Ada.', server: true };
  const cases = [
    [{ name: 'greedy', type: 'bool', default: true }, 'bool', true, undefined],
    [{ name: 'greedy', type: 'bool', default: true }, 'bool', false, false],
    [{ name: 'greedy', type: 'bool' }, 'bool', true, true],
    [{ name: 'greedy', type: 'bool' }, 'bool', false, undefined],
    [prompt, 'text', 'Names: Ada.', undefined],
    [prompt, 'text', '', ''],
    [prompt, 'text', 'Other', 'Other'],
    [{ name: 'instructions', type: 'string' }, 'text', '', undefined],
    [{ name: 'speed', type: 'float', default: 1 }, 'number', '', undefined],
    [{ name: 'speed', type: 'float', default: 1 }, 'number', '1', 1],
    [{ name: 'seed', type: 'int' }, 'number', '42', 42],
    [{ name: 'language', type: 'string', default: 'auto' }, 'choice', '', undefined],
    [{ name: 'language', type: 'string', default: 'auto' }, 'choice', 'ja', 'ja'],
  ];
  for (const [o, kind, raw, want] of cases) assert.equal(fieldValue(o, kind, raw), want, JSON.stringify([o, raw]));
});

test('language choices read as English names, except auto', () => {
  assert.equal(choiceLabel({ name: 'language' }, 'ja'), 'Japanese');
  assert.equal(choiceLabel({ name: 'language' }, 'auto'), 'auto');
  assert.equal(choiceLabel({ name: 'decoding' }, 'greedy'), 'greedy');
});
