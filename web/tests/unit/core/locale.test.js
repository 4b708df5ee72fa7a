import { describe, expect, it } from 'vitest';
import {
  LOCALES,
  createLocales,
  formatList,
  formatNumber,
  languageName,
  languageRegion,
  matchLocale,
  monthNames,
  perLocale,
  weekdayNames,
} from '../../../src/core/locale.svelte.js';

function memoryStorage(entries = {}) {
  const items = new Map(Object.entries(entries));
  return { items, getItem: (key) => items.get(key) ?? null, setItem: (key, value) => items.set(key, String(value)) };
}

const ENGLISH = {
  'common.dovozudi': 'Dovozudi',
  'hub.only_english': 'Only in English',
  'hub.greeting': 'Hello, {name}',
  'hub.rides': '{count, plural, one {# ride} other {# rides}}',
  'hub.needs_more': 'Hello, {name} from {place}',
  'hub.rich': 'Ride <b>{name}</b> today, {name}',
};

const GERMAN = {
  'common.dovozudi': 'Dovozudi',
  'hub.greeting': 'Hallo, {name} aus {place}',
  'hub.rides': '{count, plural, one {# Fahrt} other {# Fahrten}}',
  'hub.needs_more': 'Hallo, {name} aus {place} um {time}',
  'hub.rich': 'Fahr <b>heute',
};

function service({ languages = [], stored = {}, german = async () => ({ default: GERMAN }), ...rest } = {}) {
  const storage = memoryStorage(stored);
  const documentLanguages = [];
  const locales = createLocales({
    english: ENGLISH,
    loaders: { '../locales/de.json': german, '../locales/fr.json': async () => ({ default: {} }), '../locales/zh.json': async () => ({ default: {} }) },
    storage,
    preferredLanguages: () => languages,
    setDocumentLanguage: (tag) => documentLanguages.push(tag),
    ...rest,
  });
  return { locales, storage, documentLanguages };
}

describe('matchLocale', () => {
  const offered = ['en', 'de', 'fr', 'es', 'it', 'nl', 'pl', 'pt', 'ja', 'zh'];
  it.each([
    [['fr-CA', 'en-US'], 'fr'],
    [['pt-BR'], 'pt'],
    [['zh-TW'], 'zh'],
    [['sv'], 'en'],
    [['sv', 'DE-at'], 'de'],
    [[], 'en'],
  ])('%j gives %s', (preferred, expected) => {
    expect(matchLocale(preferred, offered)).toBe(expected);
  });

  it('takes an offered regional code before the primary subtag', () => {
    expect(matchLocale(['pt-BR'], ['en', 'pt-PT', 'pt-BR'])).toBe('pt-BR');
    expect(matchLocale(['pt-AO'], ['en', 'pt-PT', 'pt-BR'])).toBe('pt-PT');
  });
});

describe('the language service', () => {
  it('offers English and every catalogue it can load, in the picker order', () => {
    expect(LOCALES).toEqual(['en', 'de', 'fr', 'es', 'it', 'nl', 'pl', 'pt', 'ja', 'zh']);
    expect(service().locales.locales).toEqual(['en', 'de', 'fr', 'zh']);
  });

  it('under "auto" follows the device, sets the document language and keeps the choice', async () => {
    const { locales, storage, documentLanguages } = service({ languages: ['fr-CA', 'en-US'] });
    await locales.setLanguage('auto');
    expect([locales.locale, locales.choice]).toEqual(['fr', 'auto']);
    expect(documentLanguages).toEqual(['fr']);
    expect(storage.items.get('dovozudi.locale')).toBe('auto');
  });

  it('writes zh as the document language zh-Hans', async () => {
    const { locales, documentLanguages } = service();
    await locales.setLanguage('zh');
    expect(documentLanguages).toEqual(['zh-Hans']);
  });

  it.each([
    ['xx', 'auto'],
    ['de', 'de'],
    ['auto', 'auto'],
    [null, 'auto'],
  ])('a stored choice %j is read as %j', (stored, expected) => {
    const { locales } = service({ stored: stored === null ? {} : { 'dovozudi.locale': stored } });
    expect(locales.storedLanguageChoice()).toBe(expected);
  });

  it('a stored choice that is offered by nobody is written back as "auto"', async () => {
    const { locales, storage } = service({ stored: { 'dovozudi.locale': 'xx' } });
    await locales.setLanguage(locales.storedLanguageChoice());
    expect(storage.items.get('dovozudi.locale')).toBe('auto');
  });

  it.each([
    ['rejects', async () => Promise.reject(new Error('chunk failed'))],
    ['is no catalogue', async () => ({ default: 'nope' })],
  ])('a catalogue that %s leaves English and locale en but keeps the choice', async (_, german) => {
    const { locales, storage, documentLanguages } = service({ german });
    await locales.setLanguage('de');
    expect([locales.locale, locales.choice]).toEqual(['en', 'de']);
    expect(storage.items.get('dovozudi.locale')).toBe('de');
    expect(documentLanguages).toEqual(['en']);
    expect(locales.translate('hub.only_english')).toBe('Only in English');
  });

  it('a storage that throws leaves "auto" and loses nothing else', async () => {
    const storage = {
      getItem: () => {
        throw new Error('refused');
      },
      setItem: () => {
        throw new Error('refused');
      },
    };
    const { locales } = service({ storage, languages: ['de-DE'] });
    expect(locales.storedLanguageChoice()).toBe('auto');
    await locales.setLanguage('auto');
    expect(locales.locale).toBe('de');
  });

  it('the choice asked for last wins when an earlier catalogue arrives later', async () => {
    let finishGerman;
    const german = () => new Promise((resolve) => (finishGerman = () => resolve({ default: GERMAN })));
    const { locales } = service({ german });
    const first = locales.setLanguage('de');
    await locales.setLanguage('fr');
    finishGerman();
    await first;
    expect([locales.locale, locales.choice]).toEqual(['fr', 'fr']);
  });
});

describe('translate', () => {
  async function inGerman() {
    const { locales } = service();
    await locales.setLanguage('de');
    return locales;
  }

  it.each([
    ['its own message', 'hub.rides', { count: 2 }, '2 Fahrten'],
    ['a key only English has', 'hub.only_english', undefined, 'Only in English'],
    ['a German message missing a value the English one does not need', 'hub.greeting', { name: 'Ana' }, 'Hello, Ana'],
    ['a message that fails in both', 'hub.needs_more', { name: 'Ana' }, 'hub.needs_more'],
    ['a key no catalogue has', 'hub.nowhere', undefined, 'hub.nowhere'],
  ])('in German, %s gives %j', async (_, key, values, expected) => {
    expect((await inGerman()).translate(key, values)).toBe(expected);
  });

  it('formats plurals by the current language', async () => {
    const { locales } = service();
    expect(locales.translate('hub.rides', { count: 1 })).toBe('1 ride');
    expect(locales.translate('hub.rides', { count: 3 })).toBe('3 rides');
  });

  it('keeps values of a rich message as text, the tag content as the tagged item', async () => {
    const { locales } = service();
    const name = '<img src=x onerror=alert(1)>';
    expect(locales.translateRich('hub.rich', { name }, ['b'])).toEqual([
      'Ride ',
      { tag: 'b', text: name },
      ` today, ${name}`,
    ]);
  });

  it('a malformed rich message falls back to English, a missing one to the key', async () => {
    const locales = await inGerman();
    expect(locales.translateRich('hub.rich', { name: 'Ana' }, ['b'])).toEqual(['Ride ', { tag: 'b', text: 'Ana' }, ' today, Ana']);
    expect(locales.translateRich('hub.nowhere', {}, ['b'])).toEqual(['hub.nowhere']);
  });
});

describe('formatting helpers', () => {
  it('format numbers and lists as en-GB but day and month names with en', () => {
    expect(formatNumber(1234.5)).toBe('1,234.5');
    expect(formatList(['a', 'b', 'c'])).toBe('a, b and c');
    expect(weekdayNames('long')).toEqual(['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']);
    expect(monthNames('short')).toHaveLength(12);
    expect(monthNames('long')[0]).toBe('January');
  });

  it.each([
    ['de', 'Deutsch', 'DE'],
    ['fr', 'Français', 'FR'],
    ['ja', '日本語', 'JP'],
    ['zh', '简体中文', 'CN'],
    ['en', 'English', 'GB'],
  ])('%s is called %s and flagged %s', (code, name, region) => {
    expect(languageName(code)).toBe(name);
    expect(languageRegion(code)).toBe(region);
  });

  it('rebuilds a per-locale table on its first read after the language changed', () => {
    let locale = 'en';
    let builds = 0;
    const labels = perLocale(() => {
      builds += 1;
      return { near: `near-${locale}`, describe() { return this.near; } };
    }, () => locale);
    expect(labels.near).toBe('near-en');
    expect(labels.describe()).toBe('near-en');
    locale = 'de';
    expect(builds).toBe(1);
    expect(labels.near).toBe('near-de');
    expect(Object.keys(labels)).toEqual(['near', 'describe']);
    expect(builds).toBe(2);

    const list = perLocale(() => [locale], () => locale);
    expect(Array.isArray(list)).toBe(true);
    expect(list.map((x) => x)).toEqual(['de']);
  });
});
