import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import {
  COUNTRY_CODES,
  aliasOf,
  countryCatalogue,
  filterNameInput,
  flagUrl,
  isCountryCode,
  isValidNamePart,
  prefillOf,
  saveFailureKey,
  saveRiderName,
  searchCountries,
} from '../../../src/account/riderName.js';
import english from '../../../src/locales/en.json';

const fixtures = JSON.parse(readFileSync(new URL('../../fixtures/account-payloads.json', import.meta.url), 'utf8'));
const t = (key) => english[key] ?? key;
const utf8 = (text) => new TextEncoder().encode(text).length;
const ASTRAL = '𝒜'; // U+1D49C, a letter outside the basic plane: two UTF-16 units, four UTF-8 bytes

describe('the name rule', () => {
  it.each([
    ['forty code points', 'a'.repeat(40), true],
    ['forty-one', 'a'.repeat(41), false],
    ['forty astral letters', ASTRAL.repeat(40), true],
    ['forty-one astral letters', ASTRAL.repeat(41), false],
    ['blanks around forty', ` \u00A0${'é'.repeat(40)}\u3000\u0085`, true],
    ['only blanks', '  \u2003 ', false],
    ['empty', '', false],
    ['U+0085 inside', 'An\u0085n', false],
    ['a tab inside', 'An\tn', false],
    ['U+00A0 inside', 'Ann\u00A0Marie', true],
    ['U+009F inside', 'Ann\u009F', false],
    ['not text', 42, false],
  ])('%s', (_, name, valid) => expect(isValidNamePart(name)).toBe(valid));

  it('knows exactly the 249 upper-case codes', () => {
    expect(COUNTRY_CODES).toHaveLength(249);
    expect(COUNTRY_CODES).toEqual([...COUNTRY_CODES].sort());
    expect(['NZ', 'nz', 'XK', 'ZW', 'AD'].map(isCountryCode)).toEqual([true, false, false, true, true]);
    expect([flagUrl('NZ'), flagUrl('XK'), flagUrl('nz')]).toEqual(['/flags/nz.svg', null, null]);
  });
});

describe('the alias', () => {
  it.each([
    ['Ann', 'Lee', 'A. Lee'],
    ['  Ann ', ' Lee ', 'A. Lee'],
    [`${ASTRAL}va`, 'Lee', `${ASTRAL}. Lee`],
    // 3 bytes of "J. " then 14 two-byte letters: the fifteenth would make 33 bytes.
    ['Jan', 'ł'.repeat(20), `J. ${'ł'.repeat(14)}`],
    // 3 + 28 bytes leave one byte: the astral letter (four bytes) goes whole.
    ['Jan', `${'a'.repeat(28)}${ASTRAL}b`, `J. ${'a'.repeat(28)}`],
    ['Jan', 'a'.repeat(29), `J. ${'a'.repeat(29)}`],
  ])('%s %s → %s', (given, family, alias) => {
    expect(aliasOf(given, family)).toBe(alias);
    expect(utf8(aliasOf(given, family))).toBeLessThanOrEqual(32);
  });
});

describe('the onboarding input filter', () => {
  it.each([
    ['keeps letters, marks, apostrophes, stops and hyphens', 'Jean-Luc O’Brien', 16, 'Jean-Luc O’Brien', 16, false],
    ['keeps a decomposed accent', 'Zoe\u0308 d\'Arc.', 11, 'Zoe\u0308 d\'Arc.', 11, false],
    ['removes a digit and moves the caret back by one', 'Ann3a', 4, 'Anna', 3, true],
    ['collapses double spaces', 'Ann  Marie', 5, 'Ann Marie', 4, true],
    ['never moves the caret before the start', '12Ann', 1, 'Ann', 0, true],
    ['cuts to forty code points', `${ASTRAL}${'a'.repeat(40)}`, 42, `${ASTRAL}${'a'.repeat(39)}`, 41, true],
  ])('%s', (_, value, caret, text, caretAfter, refused) => {
    expect(filterNameInput(value, caret)).toEqual({ text, caret: caretAfter, refused });
  });
});

describe('the country search', () => {
  const german = countryCatalogue(() => 'de');
  const englishCountries = countryCatalogue(() => 'en');
  const names = (rows) => rows.map((row) => row.name);

  it('finds a name with accents from a text without them', () => {
    expect(names(searchCountries('osterreich', german))).toEqual(['Österreich']);
    expect(names(searchCountries('  ÖSTER ', german))).toEqual(['Österreich']);
  });

  it('finds a country by its code although its name lacks the letters', () => {
    const found = searchCountries('de', englishCountries);
    expect(found.map((row) => row.code)).toContain('DE');
    expect(found.find((row) => row.code === 'DE').name).toBe('Germany');
    expect(searchCountries('xk', englishCountries).map((row) => row.code)).toEqual([]);
  });

  it('keeps all 249 for an empty text, in the locale collation', () => {
    const all = searchCountries('   ', german);
    expect(all).toHaveLength(249);
    const collator = new Intl.Collator('de');
    expect(names(all)).toEqual([...names(all)].sort(collator.compare));
    // German collation puts Österreich among the O's, not after Z.
    const at = names(all).indexOf('Österreich');
    expect([names(all)[at - 1], names(all)[at + 1]]).toEqual(['Oman', 'Pakistan']);
  });

  it('names the countries in each locale apart', () => {
    expect(german.nameOf('AT')).toBe('Österreich');
    expect(englishCountries.nameOf('AT')).toBe('Austria');
  });
});

describe('the prefill', () => {
  it.each([
    ['a profile', fixtures.access_admitted_profile, { given: 'Ann', family: 'Lee', country: 'NZ' }],
    ['a name hint', fixtures.access_admitted_hint, { given: 'Zoë', family: "O'Neill", country: null }],
    ['neither', fixtures.access_admitted, { given: '', family: '', country: null }],
    ['no admitted session', fixtures.access_unreachable, { given: '', family: '', country: null }],
  ])('from %s', (_, session, prefill) => expect(prefillOf(session)).toEqual(prefill));
});

describe('the save step', () => {
  const appWith = (session) => {
    const store = { setRiderName: vi.fn() };
    return { store, account: { session } };
  };

  it.each([
    [fixtures.save_failure_name_invalid, 'That name could not be saved; check both names and the country.'],
    [fixtures.save_failure_not_signed_in, 'Sign in again to save your name.'],
    [fixtures.save_failure_unreachable, 'Dovozudi could not be reached just now; try again in a moment.'],
    [{ reason: 'local' }, 'A local build has no account to save a name to.'],
    [{ reason: 'rate_limited' }, 'Your name could not be saved; try again.'],
    [{}, 'Your name could not be saved; try again.'],
    ['the command failed', 'Your name could not be saved; try again.'],
    [null, 'Your name could not be saved; try again.'],
    [['name_invalid'], 'Your name could not be saved; try again.'],
    [{ reason: 'toString' }, 'Your name could not be saved; try again.'],
  ])('a failure %j reads its text', async (failure, text) => {
    expect(t(saveFailureKey(failure))).toBe(text);
    const app = appWith(fixtures.access_admitted_hint);
    const invoke = vi.fn().mockRejectedValue(failure);
    expect(await saveRiderName(app, { given: 'Ann', family: 'Lee', country: 'NZ' }, { invoke, t })).toEqual({ ok: false, text });
    expect(app.store.setRiderName).not.toHaveBeenCalled();
    expect(app.account.session).toBe(fixtures.access_admitted_hint);
  });

  it.each([
    ['an empty first name', { given: '  ', family: 'Lee', country: 'NZ' }],
    ['a surname of 41', { given: 'Ann', family: 'b'.repeat(41), country: 'NZ' }],
    ['a lower-case code', { given: 'Ann', family: 'Lee', country: 'nz' }],
    ['a user-assigned code', { given: 'Ann', family: 'Lee', country: 'XK' }],
    ['no country', { given: 'Ann', family: 'Lee', country: null }],
  ])('%s fails with the name_invalid text and calls nothing', async (_, fields) => {
    const invoke = vi.fn();
    expect(await saveRiderName(appWith(null), fields, { invoke, t })).toEqual({ ok: false, text: t('riderNameForm.failure.name_invalid') });
    expect(invoke).not.toHaveBeenCalled();
  });

  it('sends trimmed names, keeps the alias and puts the saved name into an admitted session', async () => {
    const app = appWith(fixtures.access_admitted_hint);
    const invoke = vi.fn().mockResolvedValue(fixtures.saved_rider_name);
    const result = await saveRiderName(app, { given: ' Ann ', family: '\u00A0Lee', country: 'NZ' }, { invoke, t });
    expect(invoke).toHaveBeenCalledWith('save_rider_name', { given_name: 'Ann', family_name: 'Lee', country: 'NZ' });
    expect(result).toEqual({ ok: true, name: fixtures.saved_rider_name });
    expect(app.store.setRiderName).toHaveBeenCalledWith('A. Lee');
    expect(app.account.session).toEqual({ ...fixtures.access_admitted_hint, profile: fixtures.saved_rider_name });
  });

  it('leaves a session that is not admitted as it is', async () => {
    const app = appWith(fixtures.access_unreachable);
    const invoke = vi.fn().mockResolvedValue(fixtures.saved_rider_name);
    expect((await saveRiderName(app, { given: 'Ann', family: 'Lee', country: 'NZ' }, { invoke, t })).ok).toBe(true);
    expect(app.account.session).toBe(fixtures.access_unreachable);
  });
});
