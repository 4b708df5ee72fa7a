import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QUALITY_PRESETS, fallbackPick } from '../../../src/core/graphics.js';
import {
  INTERFACE_SCALE,
  createDisplayController,
  firstLaunchGraphics,
  gpuTier,
  isTextField,
  launch,
  machineTier,
  normaliseGpuName,
} from '../../../src/core/setup.js';
import { applySafeAreaInsets } from '../../../src/frame/safe-area.js';

describe('GPU tiers', () => {
  it.each([
    ['NVIDIA GeForce RTX 3060/PCIe/SSE2', 'strong'],
    ['ANGLE (NVIDIA, NVIDIA GeForce RTX 4070 Direct3D11 vs_5_0 ps_5_0, D3D11)', 'strong'],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', 'strong'],
    ['AMD Radeon RX 6500 XT', 'unknown'],
    ['Apple M2 Max', 'strong'],
    ['Apple M1', 'mid'],
    ['Intel(R) Iris(R) Xe Graphics', 'mid'],
    ['Mesa Intel(R) Iris(TM) Plus Graphics 655', 'weak'],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', 'weak'],
    ['NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2', 'mid'],
    ['NVIDIA GeForce GTX 1660', 'mid'],
    ['NVIDIA GeForce GTX 780', 'unknown'],
    ['AMD Radeon(TM) Vega 8 Graphics', 'mid'],
    ['AMD Radeon Graphics (renoir, LLVM 15.0.6)', 'mid'],
    ['NVIDIA GeForce MX450', 'mid'],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', 'weak'],
    ['Google SwiftShader', 'weak'],
    ['Mali-G78', 'weak'],
  ])('%s is %s', (renderer, tier) => {
    expect(gpuTier(renderer)).toBe(tier);
  });

  it('normalises trademark marks, case and white space', () => {
    expect(normaliseGpuName('  Intel(R)   Iris(R) Xe  Graphics ')).toBe('intel iris xe graphics');
  });

  it.each([
    [{ gpu: 'NVIDIA GeForce RTX 3060', cores: 8, memoryGb: 16 }, 'strong'],
    [{ gpu: 'NVIDIA GeForce RTX 3060', cores: 4, memoryGb: 16 }, 'weak'],
    [{ gpu: 'NVIDIA GeForce RTX 3060', cores: 8, memoryGb: 4 }, 'weak'],
    [{ gpu: 'NVIDIA GeForce RTX 3060', cores: 0, memoryGb: null }, 'strong'],
    [{ gpu: 'NVIDIA GeForce RTX 3060', cores: 8, mobile: true }, 'weak'],
    [{ gpu: null, cores: 8, memoryGb: 8 }, 'unknown'],
    [{ gpu: 'NVIDIA GeForce RTX 3060', cores: 16, memoryGb: 64, cpuPainting: true }, 'weak'],
  ])('the machine %j is %s', (signals, tier) => {
    expect(machineTier(signals)).toBe(tier);
  });
});

describe('firstLaunchGraphics', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const page = (signals) => () => ({ gpu: null, cores: 8, memoryGb: 16, mobile: false, ...signals });
  const best = { detail: { ...QUALITY_PRESETS.best }, resolution: '100' };
  const light = { detail: { ...QUALITY_PRESETS.light }, resolution: '75' };
  const balanced = fallbackPick();

  it.each([
    ['an RTX 3060 with 8 cores', { gpu: 'NVIDIA GeForce RTX 3060' }, null, best],
    ['an RTX 3060 with 4 cores', { gpu: 'NVIDIA GeForce RTX 3060', cores: 4 }, null, light],
    ['the core naming an Iris Xe', {}, { gpu: 'Intel(R) Iris(R) Xe Graphics', memory_gb: 16 }, balanced],
    ['an RX 6500', { gpu: 'AMD Radeon RX 6500' }, null, balanced],
    ['the core naming an RTX the page cannot see', {}, { gpu: 'NVIDIA GeForce RTX 3060', memory_gb: 32 }, best],
    ['the core answering "" and 0', { gpu: 'NVIDIA GeForce RTX 3060' }, { gpu: '', memory_gb: 0 }, best],
    ['the core knowing 4 GB', { gpu: 'NVIDIA GeForce RTX 3060' }, { gpu: null, memory_gb: 4 }, light],
    ['the core painting on the CPU behind a masked name', { gpu: 'WebKit WebGL' }, { memory_gb: 64, cpu_painting: true }, light],
    ['the core not painting on the CPU', { gpu: 'NVIDIA GeForce RTX 3060' }, { memory_gb: 32, cpu_painting: false }, best],
    ['a painting word that is no boolean', { gpu: 'NVIDIA GeForce RTX 3060' }, { memory_gb: 32, cpu_painting: 'yes' }, best],
  ])('%s', async (_, signals, reply, seed) => {
    const askApp = vi.fn(async () => reply);
    await expect(firstLaunchGraphics({ askApp, pageSignals: page(signals) })).resolves.toEqual(seed);
    expect(askApp).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['rejects', () => Promise.reject(new Error('no core'))],
    ['throws', () => {
      throw new Error('no core');
    }],
  ])('a core that %s changes nothing', async (_, askApp) => {
    await expect(firstLaunchGraphics({ askApp, pageSignals: page({ gpu: 'NVIDIA GeForce RTX 3060' }) })).resolves.toEqual(best);
  });

  it('a core slower than 1000 ms is not waited for', async () => {
    const askApp = () => new Promise((resolve) => setTimeout(() => resolve({ gpu: 'llvmpipe', memory_gb: 2 }), 1500));
    let seed = null;
    firstLaunchGraphics({ askApp, pageSignals: page({ gpu: 'NVIDIA GeForce RTX 3060' }) }).then((s) => (seed = s));
    await vi.advanceTimersByTimeAsync(999);
    expect(seed).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(seed).toEqual(best);
  });

  it('page signals that throw give the seed of an unknown machine, near-sighted on a phone', async () => {
    const pageSignals = () => {
      throw new Error('no canvas');
    };
    await expect(firstLaunchGraphics({ askApp: async () => null, pageSignals })).resolves.toEqual(balanced);
    await expect(firstLaunchGraphics({ askApp: async () => null, pageSignals, deviceMobile: true })).resolves.toEqual(
      fallbackPick(true),
    );
  });

  it('on a phone the view distance is near', async () => {
    const seed = await firstLaunchGraphics({ askApp: async () => null, deviceMobile: true, pageSignals: page({ cores: 8 }) });
    expect(seed.detail.viewDistance).toBe('near');
  });
});

describe('launch', () => {
  it('mounts without a seed and without probing when settings are stored', async () => {
    const firstLaunch = vi.fn();
    const mount = vi.fn((seed) => seed);
    await launch({ hasStoredSettings: () => true, firstLaunch, mount });
    expect(firstLaunch).not.toHaveBeenCalled();
    expect(mount).toHaveBeenCalledWith(undefined);
  });

  it.each([
    ['a seed', async () => fallbackPick(), fallbackPick()],
    ['a probe that throws', async () => Promise.reject(new Error('x')), undefined],
  ])('on a first launch mounts with %s', async (_, firstLaunch, seed) => {
    const mount = vi.fn();
    await launch({ hasStoredSettings: () => false, firstLaunch, mount });
    expect(mount).toHaveBeenCalledWith(seed);
  });
});

function fakeRoot() {
  const properties = new Map();
  return { properties, style: { setProperty: (name, value) => properties.set(name, value) } };
}

function fakeMedia() {
  const listeners = [];
  return { listeners, query: () => ({ addEventListener: (_type, fn) => listeners.push(fn) }) };
}

describe('display controller', () => {
  it.each([
    ['small', '0.6'],
    ['medium', '0.72'],
    ['large', '0.85'],
    ['huge', '0.72'],
  ])('the interface size %s sets --interface-size %s', (size, value) => {
    const root = fakeRoot();
    createDisplayController({ size, root, matchMedia: fakeMedia().query, target: new EventTarget() });
    expect(root.properties.get('--interface-size')).toBe(value);
  });

  it('resizes, applies again on an orientation change and announces new insets', () => {
    const root = fakeRoot();
    const media = fakeMedia();
    const target = new EventTarget();
    const insets = vi.fn();
    target.addEventListener('dovozudi:insets', insets);
    const display = createDisplayController({ size: 'medium', root, matchMedia: media.query, target });
    display.resize('large');
    expect(root.properties.get('--interface-size')).toBe(String(INTERFACE_SCALE.large));
    expect(insets).toHaveBeenCalledTimes(1);
    root.properties.clear();
    media.listeners.forEach((fn) => fn());
    expect(root.properties.get('--interface-size')).toBe('0.85');
    expect(display.drawnLarger()).toBe(1);
  });
});

describe('text fields for the context menu', () => {
  it.each([
    [{ tagName: 'TEXTAREA' }, true],
    [{ tagName: 'INPUT', type: 'text' }, true],
    [{ tagName: 'INPUT', type: 'number' }, true],
    [{ tagName: 'INPUT', type: 'password' }, true],
    [{ tagName: 'INPUT', type: 'checkbox' }, false],
    [{ tagName: 'INPUT', type: 'range' }, false],
    [{ tagName: 'SELECT' }, false],
    [{ tagName: 'DIV', isContentEditable: true }, true],
    [{ tagName: 'DIV', isContentEditable: false }, false],
    [null, false],
  ])('%j is a text field: %s', (element, expected) => {
    expect(isTextField(element)).toBe(expected);
  });
});

function insetWindow(read) {
  const win = new EventTarget();
  const root = fakeRoot();
  win.document = { documentElement: root };
  win.DovozudiInsets = { read };
  return { win, root };
}

describe('safe-area insets', () => {
  it('writes each side divided by the density, and again on resize and on new insets', () => {
    let reading = { density: 2, top: 48, right: 0, bottom: 20, left: 4 };
    const { win, root } = insetWindow(() => JSON.stringify(reading));
    applySafeAreaInsets(win, () => 1);
    expect(Object.fromEntries(root.properties)).toEqual({
      '--safe-top': '24px',
      '--safe-right': '0px',
      '--safe-bottom': '10px',
      '--safe-left': '2px',
    });
    reading = { density: 1, top: 30, right: 0, bottom: 0, left: 0 };
    win.dispatchEvent(new Event('resize'));
    expect(root.properties.get('--safe-top')).toBe('30px');
    reading = { density: 1, top: 12, right: 0, bottom: 0, left: 0 };
    win.dispatchEvent(new Event('dovozudi:insets'));
    expect(root.properties.get('--safe-top')).toBe('12px');
  });

  it.each([
    ['text that is no JSON', 'top: 3'],
    ['no density', JSON.stringify({ top: 1, right: 1, bottom: 1, left: 1 })],
    ['a density of 0', JSON.stringify({ density: 0, top: 1, right: 1, bottom: 1, left: 1 })],
    ['a side that is no number', JSON.stringify({ density: 1, top: '1', right: 1, bottom: 1, left: 1 })],
    ['a side missing', JSON.stringify({ density: 1, top: 1, right: 1, bottom: 1 })],
  ])('a reading with %s is ignored and the previous values stay', (_, bad) => {
    let text = JSON.stringify({ density: 1, top: 5, right: 6, bottom: 7, left: 8 });
    const { win, root } = insetWindow(() => text);
    applySafeAreaInsets(win);
    text = bad;
    win.dispatchEvent(new Event('resize'));
    expect(root.properties.get('--safe-top')).toBe('5px');
  });

  it('without the host object writes nothing', () => {
    const win = new EventTarget();
    const root = fakeRoot();
    win.document = { documentElement: root };
    applySafeAreaInsets(win);
    expect(root.properties.size).toBe(0);
  });
});
