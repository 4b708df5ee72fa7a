// The rider's public name on the page: the rules both name forms share (the check the core applies,
// the alias other riders see, the onboarding's input filter), the country list with its shown names
// and search, and the one save step.

import { invokeCommand } from '../core/bridge.js';
import { currentLocale, documentLanguage, perLocale, translate } from '../core/locale.svelte.js';
import COUNTRY_CODES_LIST from './country-codes.json';

export const COUNTRY_CODES = Object.freeze([...COUNTRY_CODES_LIST]);
const CODE_SET = new Set(COUNTRY_CODES);

export const NAME_MAX = 40;
export const ALIAS_MAX_BYTES = 32;
export const SUGGESTIONS_MAX = 5;

// Unicode White_Space, as the core trims; JavaScript's trim() differs (it keeps U+0085, drops U+FEFF).
const BLANKS = '\\t\\n\\v\\f\\r \\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000';
const EDGE_BLANKS = new RegExp(`^[${BLANKS}]+|[${BLANKS}]+$`, 'gu');
const CONTROL = /[\u0000-\u001F\u007F-\u009F]/u;

export function trimName(text) {
  return String(text ?? '').replace(EDGE_BLANKS, '');
}

export function isValidNamePart(text) {
  if (typeof text !== 'string') return false;
  const trimmed = trimName(text);
  const length = [...trimmed].length;
  return length >= 1 && length <= NAME_MAX && !CONTROL.test(trimmed);
}

export function isCountryCode(code) {
  return typeof code === 'string' && CODE_SET.has(code);
}

const utf8Length = (text) => new TextEncoder().encode(text).length;

// The first code point of the first name, ". ", the surname; whole code points dropped from the
// end until the UTF-8 form fits.
export function aliasOf(given, family) {
  const first = [...trimName(given)][0] ?? '';
  const points = [...`${first}. ${trimName(family)}`];
  while (points.length > 0 && utf8Length(points.join('')) > ALIAS_MAX_BYTES) points.pop();
  return points.join('');
}

const REFUSED_CHARACTERS = /[^\p{L}\p{M} '’.-]/gu;

// The onboarding's name filter: the kept text, the caret moved back by what was removed (never
// before the start), and whether anything was refused.
export function filterNameInput(value, caret = value.length) {
  const kept = [...value.replace(REFUSED_CHARACTERS, '').replace(/ {2,}/g, ' ')].slice(0, NAME_MAX).join('');
  const removed = value.length - kept.length;
  return {
    text: kept,
    caret: Math.min(kept.length, Math.max(0, caret - removed)),
    refused: removed > 0,
  };
}

// ---------------------------------------------------------------- countries

export function flagUrl(code) {
  return isCountryCode(code) ? `/flags/${code.toLowerCase()}.svg` : null;
}

// Compared without case and accents: decomposed, marks dropped, lower case.
export function fold(text) {
  return String(text).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

// Every country with its shown name in a locale (the code where the locale has no name), folded
// once for the search.
export function countryTable(locale) {
  const tag = documentLanguage(locale);
  let names = null;
  try {
    names = new Intl.DisplayNames([tag], { type: 'region', fallback: 'none' });
  } catch {
    names = null;
  }
  return COUNTRY_CODES.map((code) => {
    let name;
    try {
      name = names?.of(code);
    } catch {
      name = undefined;
    }
    const shown = typeof name === 'string' && name !== '' ? name : code;
    return Object.freeze({ code, name: shown, folded: fold(shown) });
  });
}

// The table for a locale, built once per locale it is asked in.
export function countryCatalogue(readLocale = currentLocale) {
  const byLocale = new Map();
  const table = () => {
    const locale = readLocale();
    if (!byLocale.has(locale)) byLocale.set(locale, countryTable(locale));
    return byLocale.get(locale);
  };
  const rows = perLocale(table, readLocale);
  return {
    rows: () => rows,
    locale: readLocale,
    nameOf: (code) => rows.find((row) => row.code === code)?.name ?? code,
  };
}

export const pageCountries = countryCatalogue();

// The countries whose folded name holds the trimmed text or whose code is the text, in the
// locale's collation of their shown names. An empty text keeps every country.
export function searchCountries(text, catalogue = pageCountries) {
  const wanted = fold(trimName(text));
  const code = trimName(text).toUpperCase();
  const rows = [...catalogue.rows()];
  const kept = wanted === '' ? rows : rows.filter((row) => row.folded.includes(wanted) || row.code === code);
  const collator = new Intl.Collator(documentLanguage(catalogue.locale()));
  return kept.sort((a, b) => collator.compare(a.name, b.name));
}

// ---------------------------------------------------------------- prefill and save

// The names to start from: the session's profile, else its name hint; the country only from a profile.
export function prefillOf(session) {
  if (session?.state !== 'admitted') return { given: '', family: '', country: null };
  const profile = session.profile;
  if (profile && typeof profile === 'object') {
    return {
      given: String(profile.given_name ?? ''),
      family: String(profile.family_name ?? ''),
      country: isCountryCode(profile.country) ? profile.country : null,
    };
  }
  const hint = session.name_hint;
  if (hint && typeof hint === 'object') {
    return { given: String(hint.given_name ?? ''), family: String(hint.family_name ?? ''), country: null };
  }
  return { given: '', family: '', country: null };
}

const FAILURE_KEYS = Object.freeze({
  name_invalid: 'riderNameForm.failure.name_invalid',
  not_signed_in: 'riderNameForm.failure.not_signed_in',
  unreachable: 'riderNameForm.failure.unreachable',
  local: 'riderNameForm.failure.local',
});

// The text of a failed save, by its reason; anything that is not an object with a known reason
// gets the general sentence.
export function saveFailureKey(failure) {
  const reason = failure !== null && typeof failure === 'object' && !Array.isArray(failure) ? failure.reason : undefined;
  return (typeof reason === 'string' && Object.hasOwn(FAILURE_KEYS, reason) && FAILURE_KEYS[reason]) || 'riderNameForm.failure.other';
}

// Checks, sends, keeps the alias as the rider name and the saved name as the session's profile.
// Answers { ok: true, name } or { ok: false, text }.
export async function saveRiderName({ account, store }, { given, family, country }, { invoke = invokeCommand, t = translate } = {}) {
  if (!isValidNamePart(given) || !isValidNamePart(family) || !isCountryCode(country)) {
    return { ok: false, text: t(FAILURE_KEYS.name_invalid) };
  }
  let saved;
  try {
    saved = await invoke('save_rider_name', { given_name: trimName(given), family_name: trimName(family), country });
  } catch (failure) {
    return { ok: false, text: t(saveFailureKey(failure)) };
  }
  const name = {
    given_name: String(saved?.given_name ?? trimName(given)),
    family_name: String(saved?.family_name ?? trimName(family)),
    country: String(saved?.country ?? country),
  };
  store.setRiderName(aliasOf(name.given_name, name.family_name));
  if (account.session?.state === 'admitted') account.session = { ...account.session, profile: name };
  return { ok: true, name };
}
