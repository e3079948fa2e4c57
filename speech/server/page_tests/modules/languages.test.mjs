import assert from 'node:assert/strict';
import { test } from 'node:test';
import { languageName, languageSummary, scriptLanguage, sortedNames, startPhrase } from '../../page/languages.js';

test('names are English, falling back to the tag', () => {
  const cases = [['ja', 'Japanese'], ['en', 'English'], ['zh', 'Chinese'], ['yue', 'Cantonese'], ['de', 'German'],
    ['qqq', 'qqq'], ['not a tag!', 'not a tag!'], ['', '']];
  for (const [tag, want] of cases) assert.equal(languageName(tag), want, tag);
});

test('lists are sorted; more than three are counted', () => {
  assert.deepEqual(sortedNames(['ja', 'en', 'de']), ['English', 'German', 'Japanese']);
  assert.deepEqual(languageSummary(['ja', 'en']), { text: 'English, Japanese', names: ['English', 'Japanese'], folded: false });
  const four = languageSummary(['ja', 'en', 'de', 'fr']);
  assert.equal(four.text, '4 languages');
  assert.equal(four.folded, true);
  assert.deepEqual(four.names, ['English', 'French', 'German', 'Japanese']);
  assert.equal(startPhrase(['ja']), 'Japanese');
  assert.equal(startPhrase(['zh', 'ja', 'en']), 'Chinese, English, Japanese');
  assert.equal(startPhrase(['zh', 'ja', 'en', 'ko']), '4 languages');
});

test('a text\'s language from its script', () => {
  const cases = [['こんにちは', 'ja'], ['カタカナ', 'ja'], ['日本語です', 'ja'], ['漢字', 'zh'], ['你好世界', 'zh'],
    ['안녕하세요', 'ko'], ['hello', null], ['', null], ['Привет', null], ['123 漢字 ひ', 'ja']];
  for (const [text, want] of cases) assert.equal(scriptLanguage(text), want, text);
});
