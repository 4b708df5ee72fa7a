import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import english from '../../../src/locales/en.json';
import {
  GRAPHICS_OPTIONS,
  MINIMAP_OPTIONS,
  PRESET_NAMES,
  lookLabelKey,
  presetLabelKey,
  valueLabelKey,
} from '../../../src/core/graphics.js';
import { LOOKS, WEATHERS } from '../../../src/core/settings.svelte.js';

const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src');

function sourceFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(full);
    return /\.(js|svelte)$/.test(entry.name) ? [full] : [];
  });
}

// The catalogue's areas: a literal shaped like one of their keys is a message key.
const AREAS = [
  'settings', 'quality', 'interface', 'app', 'common', 'rideHud', 'rideMenu', 'rideReconnecting', 'worldView',
  'avatar', 'demo', 'devices', 'editor', 'denied', 'earnedCard', 'friends', 'groups', 'healthNotice', 'highlights',
  'hub', 'itemReveal', 'kit', 'powerBests', 'quitConfirm', 'rideChart', 'rideErrorPopup', 'rideStory', 'rider',
  'riderForm', 'riderNameForm', 'rides', 'roads', 'ride', 'sendFeedback', 'signIn', 'summary', 'timeInZone',
  'unlockedCard', 'workouts', 'cards', 'shell', 'hud', 'trainerReasons', 'screens', 'setupCard', 'room', 'progress',
  'tour', 'setMark', 'pageLostPopup', 'credits', 'observerOverlay', 'onboarding', 'routeEditor', 'videoView', 'goal',
  'felt', 'today', 'hubgoal', 'training',
];
const KEY = new RegExp(`^(${AREAS.join('|')})(\\.[A-Za-z0-9_]+){1,3}$`);
const FILE_NAME = /\.(js|css|json|svelte|png|svg|woff2?)$/;

function literalKeys(text) {
  return [...text.matchAll(/(['"`])([A-Za-z][A-Za-z0-9_.]*)\1/g)]
    .map((match) => match[2])
    .filter((literal) => KEY.test(literal) && !FILE_NAME.test(literal));
}

describe('the English catalogue', () => {
  it('has a text for every key the sources use literally', () => {
    const missing = sourceFiles(srcDir).flatMap((file) =>
      literalKeys(fs.readFileSync(file, 'utf8'))
        .filter((key) => typeof english[key] !== 'string')
        .map((key) => `${path.relative(srcDir, file)}: ${key}`),
    );
    expect(missing).toEqual([]);
  });

  it('has a text for every graphics label built at run time', () => {
    const keys = [
      ...PRESET_NAMES.map(presetLabelKey),
      presetLabelKey('custom'),
      ...Object.entries(GRAPHICS_OPTIONS).flatMap(([setting, values]) => values.map((v) => valueLabelKey(setting, v))),
      ...MINIMAP_OPTIONS.map((value) => valueLabelKey('minimap', value)),
      ...WEATHERS.map((value) => valueLabelKey('weather', value)),
      ...LOOKS.map(lookLabelKey),
    ];
    expect(keys.filter((key) => typeof english[key] !== 'string')).toEqual([]);
  });

  it('every other catalogue is an object of texts whose keys English has', () => {
    const dir = path.join(srcDir, 'locales');
    for (const file of fs.readdirSync(dir).filter((name) => name !== 'en.json')) {
      const catalogue = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
      expect(catalogue !== null && typeof catalogue === 'object' && !Array.isArray(catalogue), file).toBe(true);
      for (const [key, text] of Object.entries(catalogue)) {
        expect(typeof english[key], `${file}: ${key}`).toBe('string');
        expect(typeof text, `${file}: ${key}`).toBe('string');
      }
    }
  });
});

describe('the page sources', () => {
  it('never set text as raw HTML: markup comes only from catalogue texts through RichMessage', () => {
    const sinks = /\{@html\b|\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write\b/;
    const offenders = sourceFiles(srcDir).filter((file) => sinks.test(fs.readFileSync(file, 'utf8')));
    expect(offenders.map((file) => path.relative(srcDir, file))).toEqual([]);
  });
});
