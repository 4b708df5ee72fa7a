import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { describe, expect, it } from 'vitest';
import { setupDoneFrom } from '../../src/core/settings.svelte.js';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bootScript = new vm.Script(fs.readFileSync(path.join(webDir, 'public/boot.js'), 'utf8'));

// Runs boot.js against a splash element and a storage; answers the splash as it is left.
function runBoot({ stored, storageThrows = false, hasSplash = true }) {
  const classes = new Set();
  const attributes = {};
  const boot = {
    setAttribute: (name, value) => (attributes[name] = value),
    classList: { add: (name) => classes.add(name) },
  };
  const localStorage = {
    getItem: (key) => {
      if (storageThrows) throw new Error('refused');
      return key === 'kestrun:settings' && stored !== undefined ? stored : null;
    },
  };
  const context = {
    document: { getElementById: (id) => (id === 'boot' && hasSplash ? boot : null) },
    performance: { now: () => 1234.5 },
    window: { localStorage },
  };
  bootScript.runInNewContext(context);
  return { welcome: classes.has('welcome'), at: attributes['data-at'] };
}

describe('the splash decision', () => {
  it.each([
    ['nothing stored', undefined, false],
    ['null', 'null', false],
    ['setupDone false', '{"setupDone":false}', false],
    ['text that does not parse', '{"setupDone":', false],
    ['an empty object', '{}', true],
    ['setupDone true', '{"setupDone":true}', true],
    ['setupDone as text', '{"setupDone":"false"}', true],
    ['an array', '[]', true],
    ['a number', '5', true],
  ])('%s: wordmark %s, the same rule as the settings record', (_, stored, welcome) => {
    const result = runBoot({ stored });
    expect(result).toEqual({ welcome, at: '1234.5' });
    let parsed = null;
    try {
      parsed = stored === undefined ? null : JSON.parse(stored);
    } catch {
      parsed = null;
    }
    expect(setupDoneFrom(parsed)).toBe(welcome);
  });

  it('a storage that throws keeps the splash black; no splash, nothing happens', () => {
    expect(runBoot({ stored: '{}', storageThrows: true })).toEqual({ welcome: false, at: '1234.5' });
    expect(() => runBoot({ stored: '{}', hasSplash: false })).not.toThrow();
  });
});
