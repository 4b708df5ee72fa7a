import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import shippedLooks from '../../src/kit/looks.json';

// The entry with the frame, the display and the language stood in for, so that what it mounts
// is all a test sees.
const mount = vi.fn(() => ({}));

beforeEach(() => {
  vi.resetModules();
  mount.mockClear();
  vi.stubGlobal('window', { matchMedia: () => ({ matches: false }) });
  vi.stubGlobal('document', { documentElement: {}, getElementById: () => null });
  vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', maxTouchPoints: 0 });
  vi.doMock('svelte', async (original) => ({ ...(await original()), mount }));
  vi.doMock('../../src/frame/App.svelte', () => ({ default: 'App' }));
  vi.doMock('../../src/frame/safe-area.js', () => ({ applySafeAreaInsets: () => {} }));
  vi.doMock('../../src/core/locale.svelte.js', () => ({ setLanguage: async () => {}, storedLanguageChoice: () => 'en' }));
  vi.doMock('../../src/core/setup.js', () => ({
    createDisplayController: () => ({ drawnLarger: () => 1 }),
    firstLaunchGraphics: async () => undefined,
    installContextMenuGuard: () => {},
    setCurrentDisplay: () => {},
    launch: async ({ mount: mountRoot }) => mountRoot(undefined),
  }));
  vi.doMock('../../src/core/settings.svelte.js', async (original) => ({
    ...(await original()),
    hasStoredSettings: () => true,
    storedInterfaceSize: () => 'medium',
  }));
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.doUnmock('../../src/kit/looks.json');
});

describe('the page entry', () => {
  it('mounts the root over the shipped kit catalogue', async () => {
    await import('../../src/main.js');
    expect(mount).toHaveBeenCalledTimes(1);
    expect(mount.mock.calls[0][0]).toBe('App');
  });

  it('stops with the sentence and mounts nothing on a broken look file', async () => {
    const broken = JSON.parse(JSON.stringify(shippedLooks));
    broken.looks['jersey-ghost'] = { name: 'Ghost', colours: { jersey: '#ffffff' }, design: 'ghost' };
    vi.doMock('../../src/kit/looks.json', () => ({ default: broken }));
    await expect(import('../../src/main.js')).rejects.toThrow(new Error('kit catalogue: the look for jersey-ghost names no item in items.json'));
    expect(mount).not.toHaveBeenCalled();
  });
});
