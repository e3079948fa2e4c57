// Language names in English whatever the browser's language, and guessing a text's language
// from its script.

let names = null;

export function languageName(tag) {
  if (typeof tag !== 'string' || tag === '') return '';
  try {
    names ??= new Intl.DisplayNames(['en'], { type: 'language', fallback: 'code' });
    return names.of(tag) ?? tag;
  } catch {
    return tag;
  }
}

export function sortedNames(tags) {
  return tags.map(languageName).sort((a, b) => a.localeCompare(b, 'en'));
}

// What a list of languages shows: up to 3 names whole, else the count, which opens to them.
export function languageSummary(tags) {
  const all = sortedNames(tags);
  if (all.length <= 3) return { text: all.join(', '), names: all, folded: false };
  return { text: all.length + ' languages', names: all, folded: true };
}

export function startPhrase(tags) {
  const all = sortedNames(tags);
  return all.length <= 3 ? all.join(', ') : all.length + ' languages';
}

// A list element for the languages: the names, or a fold that opens to them.
export function languageList(tags) {
  const summary = languageSummary(tags);
  if (!summary.folded) {
    const span = document.createElement('span');
    span.textContent = summary.text;
    return span;
  }
  const details = document.createElement('details');
  const head = document.createElement('summary');
  head.textContent = summary.text;
  const body = document.createElement('p');
  body.textContent = summary.names.join(', ');
  details.append(head, body);
  return details;
}

export function scriptLanguage(text) {
  if (/[\p{Script=Hiragana}\p{Script=Katakana}]/u.test(text)) return 'ja';
  if (/\p{Script=Hangul}/u.test(text)) return 'ko';
  if (/\p{Script=Han}/u.test(text)) return 'zh';
  return null;
}
