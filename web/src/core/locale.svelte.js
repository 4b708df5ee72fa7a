// The page's languages: which one is in use, loading its catalogue, and turning message keys into text.
// English is part of the main script; each other catalogue is a script of its own, loaded when chosen.

import IntlMessageFormat from 'intl-messageformat';
import english from '../locales/en.json';
import { browserStorage, readItem, writeItem } from './storage.js';

export const FALLBACK_LOCALE = 'en';
export const LANGUAGE_KEY = 'dovozudi.locale';

const LOCALE_ORDER = ['en', 'de', 'fr', 'es', 'it', 'nl', 'pl', 'pt', 'ja', 'zh'];
const DOCUMENT_LANGUAGE = { zh: 'zh-Hans' };

export function documentLanguage(code) {
  return DOCUMENT_LANGUAGE[code] ?? code;
}

function primary(tag) {
  return tag.split('-', 1)[0];
}

export function matchLocale(preferred, offered) {
  for (const raw of preferred) {
    if (typeof raw !== 'string' || raw === '') continue;
    const tag = raw.toLowerCase();
    const head = primary(tag);
    const exact = offered.find((code) => code.toLowerCase() === tag);
    if (exact) return exact;
    const byPrimary = offered.find((code) => code.toLowerCase() === head);
    if (byPrimary) return byPrimary;
    const sharing = offered.find((code) => primary(code.toLowerCase()) === head);
    if (sharing) return sharing;
  }
  return FALLBACK_LOCALE;
}

function codeOfSource(source) {
  const file = source.slice(source.lastIndexOf('/') + 1);
  return file.endsWith('.json') ? file.slice(0, -'.json'.length) : file;
}

function sortLocales(codes) {
  const rank = (code) => {
    const at = LOCALE_ORDER.indexOf(code);
    return at === -1 ? LOCALE_ORDER.length : at;
  };
  return [...codes].sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
}

function isCatalogue(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function messageOf(catalogue, key) {
  return Object.hasOwn(catalogue, key) && typeof catalogue[key] === 'string' ? catalogue[key] : undefined;
}

function browserLanguages() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (Array.isArray(nav.languages) && nav.languages.length > 0) return [...nav.languages];
  return typeof nav.language === 'string' && nav.language !== '' ? [nav.language] : [];
}

function setDocumentLanguageAttribute(tag) {
  const root = globalThis.document?.documentElement;
  if (root) root.lang = tag;
}

const FAILED = Symbol('unusable message');

function chunkText(chunk) {
  if (typeof chunk === 'string') return chunk;
  if (chunk !== null && typeof chunk === 'object' && typeof chunk.text === 'string') return chunk.text;
  return chunk === null || chunk === undefined ? '' : String(chunk);
}

class LocaleService {
  locale = $state(FALLBACK_LOCALE);
  choice = $state('auto');
  catalogue = $state.raw({});
  #english;
  #loaders;
  #storage;
  #preferredLanguages;
  #setDocumentLanguage;
  #formatters = new Map();
  #requests = 0;

  constructor({ english, loaders, storage, preferredLanguages, setDocumentLanguage }) {
    this.#english = english;
    this.catalogue = english;
    this.#storage = storage;
    this.#preferredLanguages = preferredLanguages;
    this.#setDocumentLanguage = setDocumentLanguage;
    this.#loaders = new Map(
      Object.entries(loaders)
        .map(([source, load]) => [codeOfSource(source), load])
        .filter(([code]) => code !== FALLBACK_LOCALE),
    );
    this.locales = Object.freeze(sortLocales([FALLBACK_LOCALE, ...this.#loaders.keys()]));
  }

  storedLanguageChoice() {
    const stored = readItem(this.#storage, LANGUAGE_KEY);
    return stored === 'auto' || this.locales.includes(stored) ? stored : 'auto';
  }

  async #loadCatalogue(code) {
    const load = this.#loaders.get(code);
    if (code === FALLBACK_LOCALE || !load) return { catalogue: this.#english, locale: code };
    try {
      const loaded = await load();
      const catalogue = loaded !== null && typeof loaded === 'object' && 'default' in loaded ? loaded.default : loaded;
      if (!isCatalogue(catalogue)) throw new Error(`catalogue ${code} is no object`);
      return { catalogue, locale: code };
    } catch {
      return { catalogue: this.#english, locale: FALLBACK_LOCALE };
    }
  }

  async setLanguage(requested) {
    const choice = requested === 'auto' || this.locales.includes(requested) ? requested : 'auto';
    const ticket = ++this.#requests;
    const tags = choice === 'auto' ? this.#preferredLanguages() : [choice];
    const { catalogue, locale } = await this.#loadCatalogue(matchLocale(tags, this.locales));
    // Overlapping choices: the one asked for last wins, whichever catalogue arrives first.
    if (ticket !== this.#requests) return;
    this.catalogue = catalogue;
    this.locale = locale;
    this.choice = choice;
    this.#setDocumentLanguage(documentLanguage(locale));
    writeItem(this.#storage, LANGUAGE_KEY, choice);
  }

  #formatter(locale, message) {
    const id = `${locale}\u0000${message}`;
    let formatter = this.#formatters.get(id);
    if (formatter === undefined) {
      try {
        formatter = new IntlMessageFormat(message, locale);
      } catch {
        formatter = FAILED;
      }
      this.#formatters.set(id, formatter);
    }
    return formatter;
  }

  #format(locale, message, values) {
    if (message === undefined) return FAILED;
    const formatter = this.#formatter(locale, message);
    if (formatter === FAILED) return FAILED;
    try {
      return formatter.format(values);
    } catch {
      return FAILED;
    }
  }

  #lookup(key, values) {
    const own = this.#format(this.locale, messageOf(this.catalogue, key), values);
    if (own !== FAILED) return own;
    return this.#format(FALLBACK_LOCALE, messageOf(this.#english, key), values);
  }

  translate(key, values) {
    const result = this.#lookup(key, values);
    if (result === FAILED) return key;
    return Array.isArray(result) ? result.map(chunkText).join('') : String(result);
  }

  translateRich(key, values, tagNames = []) {
    const withTags = { ...values };
    for (const tag of tagNames) {
      withTags[tag] = (chunks) => ({ tag, text: chunks.map(chunkText).join('') });
    }
    const result = this.#lookup(key, withTags);
    if (result === FAILED) return [key];
    if (!Array.isArray(result)) return [String(result)];
    return result.map((item) =>
      item !== null && typeof item === 'object' && typeof item.tag === 'string' ? item : chunkText(item),
    );
  }

  formattingLocale() {
    return this.locale === FALLBACK_LOCALE ? 'en-GB' : this.locale;
  }
}

export function createLocales({
  english: englishCatalogue = english,
  loaders = {},
  storage = browserStorage,
  preferredLanguages = browserLanguages,
  setDocumentLanguage = setDocumentLanguageAttribute,
} = {}) {
  return new LocaleService({
    english: englishCatalogue,
    loaders,
    storage,
    preferredLanguages,
    setDocumentLanguage,
  });
}

const service = createLocales({
  loaders: import.meta.glob(['../locales/*.json', '!../locales/en.json']),
});

export const LOCALES = service.locales;

export const setLanguage = (choice) => service.setLanguage(choice);
export const storedLanguageChoice = () => service.storedLanguageChoice();
export const translate = (key, values) => service.translate(key, values);
export const translateRich = (key, values, tagNames) => service.translateRich(key, values, tagNames);
export const currentLocale = () => service.locale;
export const languageChoice = () => service.choice;
export const formattingLocale = () => service.formattingLocale();

export function languageName(code) {
  const tag = documentLanguage(code);
  try {
    const name = new Intl.DisplayNames([tag], { type: 'language', fallback: 'none' }).of(tag);
    if (typeof name !== 'string' || name === '') return code;
    return name.charAt(0).toLocaleUpperCase(tag) + name.slice(1);
  } catch {
    return code;
  }
}

export function languageRegion(code) {
  if (code === FALLBACK_LOCALE) return 'GB';
  try {
    return new Intl.Locale(code).maximize().region ?? null;
  } catch {
    return null;
  }
}

export function formatNumber(n, options) {
  return new Intl.NumberFormat(formattingLocale(), options).format(n);
}

export function formatList(items) {
  return new Intl.ListFormat(formattingLocale(), { type: 'conjunction' }).format(items);
}

export function weekdayNames(style) {
  const format = new Intl.DateTimeFormat(currentLocale(), { weekday: style, timeZone: 'UTC' });
  // 1 January 2023 was a Sunday.
  return Array.from({ length: 7 }, (_, day) => format.format(Date.UTC(2023, 0, 1 + day)));
}

export function monthNames(style) {
  const format = new Intl.DateTimeFormat(currentLocale(), { month: style, timeZone: 'UTC' });
  return Array.from({ length: 12 }, (_, month) => format.format(Date.UTC(2023, month, 1)));
}

// A table of translated labels, rebuilt on its first read after the language changed.
export function perLocale(build, readLocale = currentLocale) {
  let builtFor = readLocale();
  let table = build();
  const current = () => {
    const locale = readLocale();
    if (locale !== builtFor) {
      builtFor = locale;
      table = build();
    }
    return table;
  };
  return new Proxy(Array.isArray(table) ? [] : {}, {
    get(_target, property) {
      const value = Reflect.get(current(), property);
      return typeof value === 'function' ? value.bind(current()) : value;
    },
    has: (_target, property) => Reflect.has(current(), property),
    ownKeys: () => Reflect.ownKeys(current()),
    getOwnPropertyDescriptor(target, property) {
      const descriptor = Reflect.getOwnPropertyDescriptor(current(), property);
      // A proxy may only call a property fixed when its own target has it fixed (an array's length).
      const fixed = Reflect.getOwnPropertyDescriptor(target, property)?.configurable === false;
      if (descriptor && !fixed) descriptor.configurable = true;
      return descriptor;
    },
  });
}
